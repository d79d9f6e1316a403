/*
 * Answers questions about an eMule file as if nothing were known: numeric results are 0, and the
 * counters, hash lists and ed2k hash are cleared through whichever output pointers are not null.
 */
#include "peer/emule_file.h"

#include <cstring>
#include <initializer_list>

u64 emule_file_get_file_size(emule_file *) {
    return 0;
}

// The 20-byte output is left untouched, so the 0 result is all a caller gets and its buffer keeps
// the old content.
i32 emule_file_get_gcid(emule_file *, u8 *) {
    return 0;
}

i32 emule_file_compute_gcid(void *, u8 *) {
    return 0;
}

void emule_file_get_source_bytes(emule_file *, u64 *server, u64 *peer, u64 *class105, u64 *cdn) {
    for (u64 *p : {server, peer, class105, cdn})
        if (p) *p = 0;
}

void emule_file_get_ed2k_hash(emule_file *, u8 *out) {
    if (out) std::memset(out, 0, 16);
}

void emule_file_get_part_hashes(emule_file *, u8 **hashes, u32 *length) {
    if (hashes) *hashes = nullptr;
    if (length) *length = 0;
}

void emule_file_get_hub_hash(emule_file *, u8 **hash, u32 *length) {
    if (hash) *hash = nullptr;
    if (length) *length = 0;
}

i32 emule_file_get_cid(emule_file *, u8 *) {
    return 0;
}

u32 emule_file_get_block_size(emule_file *) {
    return 0;
}

i32 emule_file_get_block_hashes(emule_file *, u32 *count, u8 **hashes) {
    if (count) *count = 0;
    if (hashes) *hashes = nullptr;
    return 0;
}
