#pragma once
// Reads a workbook's pictures with the excelize library (built to WebAssembly, run with Node: the
// npm package of tests/tools), a reader that is not ours.
#include <filesystem>
#include <string>
#include <vector>

namespace xlsx_fixtures {

struct ReadPicture {
    std::string sheet;
    std::string cell;
    std::string placement;  // "floating", "excel" (in its cell) or "wps" (DISPIMG)
    std::string alt_text;
    std::string bytes;
};

// The pictures sheet by sheet; the picture files go to `scratch`. Throws when Node or the
// package is missing or the reader fails.
std::vector<ReadPicture> excelize_pictures(const std::filesystem::path& workbook,
                                           const std::filesystem::path& scratch);

}  // namespace xlsx_fixtures
