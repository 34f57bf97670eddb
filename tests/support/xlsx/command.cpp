/*
 * Runs commands through the shell and collects what they print, with shell_quote to keep each
 * argument in one piece.
 */
#include "xlsx/command.h"

#include <cstdio>
#include <stdexcept>

namespace xlsx_fixtures {

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Single quotes allow no escape inside them, so it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int run_command(const std::string& command, std::string& output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run: " + command);
    }
    output.clear();
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    // This is pclose's wait status; 0 means a normal exit with code 0.
    return ::pclose(pipe);
}

}  // namespace xlsx_fixtures
