// The task manager's torrent summary (what ovk_get_torrent_info hands the
// user interface) reads a torrent twice, counting its files and then filling
// a list sized by that count: whatever the bytes, the list holds exactly the
// files counted, each at its own index, with a name and a path, or the
// summary is refused and nothing of it is left.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "taskmgr/ovk_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path;
    static const bool up = [] {
        kx_list_pool_init();
        kx_set_pool_init();
        kx_map_pool_init();
        static char dir[] = "/tmp/fuzz_torrent_summary_XXXXXX";
        if (!mkdtemp(dir) || ovk_seed_module_init() != 0) __builtin_trap();
        kx_file_set_program_dir(dir);
        path = std::string(dir) + "/t.torrent";
        atexit([] {
            unlink(path.c_str());
            rmdir(dir);
        });
        return true;
    }();
    (void)up;
    if (size < 1 || size > (1u << 20)) return 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    ovk_torrent_seed_info *info = nullptr;
    if (ovk_seed_info_build(path.c_str(), data[0] % 6, &info) == 0) {
        u64 total = 0;
        for (u32 i = 0; i < info->file_count; ++i) {
            const ovk_torrent_file_info &e = info->files[i];
            if (e.file_index != i || !e.name || !e.path) __builtin_trap();
            if (strlen(e.name) != e.name_len || strlen(e.path) != e.path_len) __builtin_trap();
            total += e.size;
        }
        if (total != info->total_size) __builtin_trap();
        ovk_seed_info_free(info);
    } else if (info) {
        __builtin_trap();
    }
    return 0;
}
