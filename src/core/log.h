#pragma once
// The process-wide log: standard error, one whole line per message,
// "%Y-%m-%d %H:%M:%S - LEVEL - message", threshold INFO.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class LogLevel { Debug, Info, Warning, Error };

// Sets up the log once; later calls do nothing. Every log_* call sets it up on first use too.
void init_log();

void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// Name written for a level: DEBUG, INFO, WARNING, ERROR.
std::string_view level_name(LogLevel level);

struct LogRecord {
    LogLevel level;
    std::string message;
};

// Records every message logged while it lives (including those below the threshold), for tests
// that check log lines. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages at `level` or above, in order.
    std::vector<std::string> messages(LogLevel level = LogLevel::Info) const;
    bool contains(LogLevel level, std::string_view message) const;
    void clear();

    void add(LogLevel level, std::string_view message);

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace core
