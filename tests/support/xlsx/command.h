#pragma once
// Running a reader that is not ours (a Python or Node script) and taking what it prints.
#include <string>

namespace xlsx_fixtures {

// `text` quoted for the POSIX shell.
std::string shell_quote(const std::string& text);

// Runs `command` through the shell with standard error joined to standard output; gives its exit
// status (0 for success) and what it printed.
int run_command(const std::string& command, std::string& output);

}  // namespace xlsx_fixtures
