#pragma once
// veltrano-cli: one workbook pass from the command line.
#include <ostream>

namespace cli {

// Exit statuses.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;         // the run failed
inline constexpr int EXIT_USAGE = 2;          // bad arguments, or the disclaimer not accepted
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl+C during the run, as shells report it

// Runs the front end: progress and status lines and the end line to `out`, usage errors to
// `err`; the log goes to standard error. Returns the exit status.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cli
