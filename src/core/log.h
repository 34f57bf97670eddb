#pragma once
// The process-wide log: standard error, one whole line per message,
// "%Y-%m-%d %H:%M:%S - LEVEL - message", threshold INFO.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// A message kept back instead of written, with the time it was produced.
struct HeldLogRecord {
    LogLevel level;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// While it lives, every message logged on the thread that made it goes to `hold` instead of the
// log and the captures (messages below the threshold too), so that work done ahead of its turn
// can write its lines when its turn comes. Scopes nest; the innermost one holds.
class LogHold {
  public:
    using Sink = std::function<void(HeldLogRecord record)>;
    explicit LogHold(Sink hold);
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    void keep(HeldLogRecord record) const { hold_(std::move(record)); }

  private:
    Sink hold_;
    LogHold* outer_;
};

// Writes a held message now, time-stamped with the time it was produced, and records it in every
// capture; below the threshold it reaches the captures only, as when it was produced.
void write_held(const HeldLogRecord& record);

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
