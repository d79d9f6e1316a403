// Replays fuzz seeds through a target's entry function with the normal compiler,
// so that `make test` (sanitizers on) keeps every seed that once found a fault
// guarding its parser. Arguments are seed files or folders of them; each seed is
// handed over in a heap block of exactly its size, so a read past its end shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay(const std::filesystem::path &seed) {
    std::ifstream in(seed, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", seed.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", seed.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto &e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) seeds.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p, ec)) {
            seeds.push_back(p);
        } else {
            std::fprintf(stderr, "replay: no such seed or folder: %s\n", argv[i]);
            return 2;
        }
    }
    // A target whose seeds went missing would pass while guarding nothing.
    if (seeds.empty()) {
        std::fprintf(stderr, "replay: no seeds given\n");
        return 2;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const auto &s : seeds)
        if (!replay(s)) return 1;
    std::printf("replay: %zu seeds, no fault\n", seeds.size());
    return 0;
}
