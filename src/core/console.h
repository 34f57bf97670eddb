#pragma once
// Standard output and standard error as the user reads them. On Windows a console gets its text
// as UTF-16 (WriteConsoleW), so every character shows whatever the console's code page, and the
// code page is never changed: the cmd window reads the same as before once the program ends,
// however it ends. A file or a pipe gets UTF-8 bytes, on every platform.
#include <string_view>

namespace core {

// Sends std::cout and std::cerr to the console as UTF-16 where one is attached (Windows).
void use_console_streams();

// One piece of text (UTF-8) onto standard error, written in one call and flushed: the log's way
// out.
void write_standard_error(std::string_view text);

}  // namespace core
