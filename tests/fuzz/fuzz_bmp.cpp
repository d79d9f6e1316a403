// Fuzz target: the BMP reader on arbitrary bytes.
#include "image_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_image_reader(bitmap_decode_bmp, data, size);
}
