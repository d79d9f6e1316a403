// eMule files as the engine reads them. With eMule switched off no eMule file
// exists; these answer as for a file that knows nothing yet.
// Engine thread only.
#pragma once

#include "base/kx_types.h"

struct emule_file;

u64 emule_file_get_file_size(emule_file *f);
i32 emule_file_get_gcid(emule_file *f, u8 out[20]);
// `file` is a record that begins with a file information record.
i32 emule_file_compute_gcid(void *file, u8 out[20]);
void emule_file_get_source_bytes(emule_file *f, u64 *server, u64 *peer, u64 *class105, u64 *cdn);
void emule_file_get_ed2k_hash(emule_file *f, u8 out[16]);
void emule_file_get_part_hashes(emule_file *f, u8 **hashes, u32 *length);
void emule_file_get_hub_hash(emule_file *f, u8 **hash, u32 *length);
i32 emule_file_get_cid(emule_file *f, u8 out[20]);
u32 emule_file_get_block_size(emule_file *f);
i32 emule_file_get_block_hashes(emule_file *f, u32 *count, u8 **hashes);
