#pragma once
// How long a path may be on this platform, counted the way the platform counts.
#include <cstddef>
#include <string_view>

namespace core {

struct PathLimits {
    std::size_t component;  // one file or folder name
    std::size_t whole;      // the whole path
    const char* unit;       // what the lengths count, for messages
    // The longest full path of a workbook that Excel opens (218 on Windows); 0 where no such
    // limit is known.
    std::size_t spreadsheet_whole;
};

// Linux: 255 bytes per name and PATH_MAX (4096, terminator included) for the whole. Windows: 255
// characters (UTF-16 units) per name and MAX_PATH (260, terminator included) for the whole, since
// the program does not rely on long-path support being switched on; Excel itself opens no
// workbook whose full path passes 218 characters.
PathLimits path_limits();

// The length of UTF-8 text in the platform's units (bytes on Linux, UTF-16 units on Windows).
std::size_t path_length(std::string_view utf8);

}  // namespace core
