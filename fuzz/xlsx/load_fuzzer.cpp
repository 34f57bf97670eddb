// Feeds arbitrary bytes to the loader as a workbook file, then walks, edits and saves what
// loads (exercise.h): every failure must be an xlsx::Error, never a crash, hang or leak.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "exercise.h"

namespace {
std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() /
           ("xlsx_fuzz_" + std::to_string(::getpid()) + name);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto input = scratch("_in.xlsx");
    static const auto output = scratch("_out.xlsx");
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    exercise_workbook(input, output);
    return 0;
}
