// Replays the fuzzers' seeds through their entry points, without libFuzzer: each file of the
// folders given is one input. Inputs that once broke a reader stay fixed this way in every run of
// the suite. A crash or an exception that escapes fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    // The entry points write their scratch files to the temporary folder: one of our own.
    const test_support::TempDir scratch("veltrano-seeds");
    setenv("TMPDIR", scratch.path().c_str(), 1);

    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (entry.is_regular_file()) {
                seeds.push_back(entry.path());
            }
        }
    }
    std::sort(seeds.begin(), seeds.end());
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds found\n");
        return 1;
    }
    for (const auto& seed : seeds) {
        std::printf("%s\n", seed.string().c_str());
        std::fflush(stdout);
        try {
            const std::string bytes = core::read_file(core::to_utf8(seed));
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: escaped: %s\n", seed.string().c_str(), e.what());
            return 1;
        }
    }
    std::printf("%zu seeds replayed\n", seeds.size());
    return 0;
}
