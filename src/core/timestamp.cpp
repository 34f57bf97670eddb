/*
 * Formats the current local time through one helper shared by the three text stamps, and reads the
 * Unix time separately as a number.
 */
#include "core/timestamp.h"

#include <chrono>
#include <ctime>

namespace core {
namespace {

std::string format_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[64];
    // strftime returns 0 when the text doesn't fit, so the result would be empty.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

}  // namespace

std::string stamp_for_file_name() { return format_now("%Y%m%d_%H%M%S"); }
std::string stamp_for_run_log() { return format_now("%H:%M:%S"); }
std::string stamp_for_log() { return format_now("%Y-%m-%d %H:%M:%S"); }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace core
