// Mark-up pages come from the network: whatever the bytes, the reader and the
// document built from them stay within their bounds, and laying the document
// out, selecting through it and opening its boxes never fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/kx_file.h"
#include "ui/toolkit/page/minihtml_input.h"
#include "ui/toolkit/page/minihtml_layout.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/page/minihtml_reader.h"

namespace {

// Image fetches are refused at once: the target tests the parser, not the network.
int refuse_fetch(const ovk_http_request *) { return 1; }

minihtml_reader *setup() {
    // Image fetches make their cache folders under the program's directory,
    // which goes when the run ends.
    static char dir[] = "/tmp/brivane_fuzz_page_XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        kx_file_set_program_dir(dir);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    minihtml_set_http_get(refuse_fetch);
    return minihtml_reader_create();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static minihtml_reader *reader = setup();
    if (reader == nullptr || size > 512 * 1024) return 0;
    minihtml_page page;
    std::memset(&page, 0, sizeof page);
    page.w.width = 240;
    page.w.height = 320;
    page.font_size = MINIHTML_FONT_SIZE;
    page.drag_threshold = MINIHTML_DRAG_THRESHOLD;
    page.press_x = page.press_y = MINIHTML_NO_POINT;
    page.reader = reader;
    page.current = minihtml_doc_create();
    if (page.current == nullptr) return 0;
    page.history[0] = page.current;
    page.history_count = page.history_position = 1;

    i32 rc = minihtml_parse_bytes(reader, data, (u32)size, &page, minihtml_on_element, minihtml_on_end,
                                  minihtml_on_attribute, minihtml_on_text);
    if (rc == 2) minihtml_doc_clear(page.current);
    if (page.current->elements > MINIHTML_MAX_ELEMENTS) __builtin_trap();
    minihtml_select_first(&page, nullptr);
    minihtml_layout(&page, nullptr);
    for (minihtml_box *b = page.current->first_box; b != nullptr; b = minihtml_box_next(b))
        if (b->first_child != nullptr) minihtml_toggle_box(b, &page);
    for (int i = 0; i < 4; i++) minihtml_select_next(&page);
    minihtml_on_pen(&page, 513, 20, 40);
    minihtml_on_pen(&page, 514, 20, 40);
    minihtml_select_prev(&page);
    minihtml_destroy_history(&page);
    return 0;
}
