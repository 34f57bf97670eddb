#pragma once
#include <cstdint>
#include <string>

namespace core {

// Local time as "%Y%m%d_%H%M%S" (job folder and result workbook names).
std::string stamp_for_file_name();
// Local time as "%H:%M:%S" (run log).
std::string stamp_for_run_log();
// Local time as "%Y-%m-%d %H:%M:%S" (log and acceptance record).
std::string stamp_for_log();

// Current time in whole milliseconds since the Unix epoch.
std::int64_t now_ms();

}  // namespace core
