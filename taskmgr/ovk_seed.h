// The torrent summary the user interface shows before a torrent task is made:
// title, sizes, info hash and the file list, built by the task manager's own
// instance of the torrent parser (its pools, a 1024-byte window, its default
// text-encoding mode).
//
// Task-manager thread only. A summary is one record plus its file list and each
// entry's name and path; the caller owns it until ovk_seed_info_free.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

i32 ovk_seed_module_init();
void ovk_seed_module_uninit();
// 15368 for a mode above 5.
i32 ovk_seed_set_default_encoding(u32 mode);
// *out is null on every failure, and nothing of a failed build stays allocated.
i32 ovk_seed_info_build(const char *seed_path, u32 encoding_mode, ovk_torrent_seed_info **out);
i32 ovk_seed_info_free(ovk_torrent_seed_info *info);
