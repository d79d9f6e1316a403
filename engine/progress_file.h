// The progress file of an unfinished file: "<name>.cfg" beside the data file
// "<name>" (which ends ".qv"), recording the size, names, addresses, content
// id, the written ranges and, when it matters, which blocks were verified.
//
// Format: little-endian fields without padding from offset 0 (version 5 is
// written; 3, 4 and 5 are read): version u32; unit_size u32 (version 5 only;
// 3 and 4 mean 65536); file_size u64; temp_name u8; name_len u32 + name;
// url_len u32 + url; ref_url_len u32 + ref_url; block_size u32; hash_len u32
// (20); cid_known u32 (+ 20 bytes); range_count u32 + {index u32, num u32}
// in stored units; versions 4 and 5: has_bitmap u32 (+ bitmap_len u32 +
// bitmap bytes, block i = bit i & 7 of byte i / 8).
//
// Durability: each save writes the whole image to "<name>.cfg.tmp" (mode
// 0600: the address may carry credentials), syncs it and renames it over the
// progress file, after the data file's completed writes were put on the
// device; a crash at any instant leaves the old or the new progress file,
// and every range it names is on disk. Engine thread only (blocking calls).
#pragma once

#include "base/kx_types.h"
#include "engine/file_info.h"

enum : u32 {
    PROGRESS_FILE_VERSION = 5,
    PROGRESS_FILE_OLD_UNIT = 65536,
    PROGRESS_FILE_MAX_BYTES = 64u << 20, // a larger file is not one of ours
};

// Checks that the progress file's path fits; 6152 otherwise. The file is not
// kept open: every save replaces it whole.
i32 file_info_open_cfg(file_info *fi);
// Puts the data file's completed writes on the device, then writes the
// progress file naming `written`. 1 on success, 0 on any failure (the
// previous file then stays as it was).
u32 file_info_save_cfg(file_info *fi);
// Writes the progress file naming `ranges` (already on the device).
u32 progress_file_write(file_info *fi, const range_list *ranges);
// Reads a progress file into the record and opens the data file; 1 on
// success, 0 on any failure (fields already read stay in the record).
u32 file_info_load_cfg(file_info *fi, const char *path);
// The bytes a progress file records as written; 0 on any failure.
u64 file_info_read_cfg_size(const char *path);
// True when the progress file at path reads and records every byte of a
// file of known size as written; *file_size gets that size.
bool file_info_cfg_names_whole_file(const char *path, u64 *file_size);

// The parsers behind the two readers, over a whole file in memory: apply
// fills the record as a load does, without opening the data file.
u32 progress_file_apply(file_info *fi, const u8 *data, u32 len);
u64 progress_file_written_size(const u8 *data, u32 len);
