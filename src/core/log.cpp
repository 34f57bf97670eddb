/*
 * Passes each message either to the calling thread's innermost hold or, without one, to the live
 * captures and then to a single spdlog logger writing to standard error. Held messages come back
 * later through write_held, which feeds the same captures and logger. Captures see messages before
 * the logger's level threshold applies. The hold pointer belongs to one thread, while the capture
 * list is shared by all threads under a mutex.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/console.h"

namespace core {
namespace {

// spdlog's own level names are "info", "warning", ...; ours are upper case and say WARNING.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // The formatter copies its custom flags through this when it is itself cloned, so each copy
    // owns a separate flag object.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

// Standard error, through the platform's console writer: each formatted line in one call under
// the sink's mutex.
class StandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        write_standard_error(std::string_view(line.data(), line.size()));
    }
    // Nothing to do: write_standard_error has already flushed each line.
    void flush_() override {}
};

std::mutex g_captures_mutex;
std::vector<LogCapture*> g_captures;
// Lets logging skip the mutex while no capture exists. It is changed only under g_captures_mutex,
// together with the list.
std::atomic<bool> g_any_capture{false};

spdlog::logger& logger() {
    // A static local is initialised once even when several threads log first at the same time.
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto sink = std::make_shared<StandardErrorSink>();
        auto log = std::make_shared<spdlog::logger>("veltrano", sink);
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // The flag must be added before the pattern is set, because setting the pattern compiles
        // it and looks up '*' then.
        formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S - %* - %v");
        log->set_formatter(std::move(formatter));
        log->set_level(spdlog::level::info);
        log->flush_on(spdlog::level::trace);
        return log;
    }();
    return *instance;
}

// The thread's innermost hold, or null when messages go straight out. Holds restore the previous
// one on destruction, so they must end in reverse order.
thread_local LogHold* t_hold = nullptr;

spdlog::level::level_enum spdlog_level(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

void capture(LogLevel level, std::string_view message) {
    if (g_any_capture.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_captures_mutex);
        // The list stays locked during the loop, so no capture can leave it while being added to.
        // Each add then takes that capture's own mutex, always in this order.
        for (LogCapture* capture : g_captures) {
            capture->add(level, message);
        }
    }
}

void write(LogLevel level, std::string_view message) {
    // A held message returns before captures and threshold are reached. The hold is still in force
    // while its function runs, so logging from inside that function on this thread would come back
    // here.
    if (t_hold != nullptr) {
        t_hold->keep(HeldLogRecord{level, std::string(message), std::chrono::system_clock::now()});
        return;
    }
    capture(level, message);
    // The message is passed as an argument, not as the format string, so braces in it are printed
    // as they are.
    logger().log(spdlog_level(level), "{}", message);
}

}  // namespace

void init_log() { (void)logger(); }

LogHold::LogHold(Sink hold) : hold_(std::move(hold)), outer_(t_hold) { t_hold = this; }

LogHold::~LogHold() { t_hold = outer_; }

void write_held(const HeldLogRecord& record) {
    // Goes to the captures and the logger directly rather than through write(), so a hold on the
    // calling thread does not catch the record again.
    capture(record.level, record.message);
    logger().log(record.time, spdlog::source_loc{}, spdlog_level(record.level), record.message);
}

void log_debug(std::string_view message) { write(LogLevel::Debug, message); }
void log_info(std::string_view message) { write(LogLevel::Info, message); }
void log_warning(std::string_view message) { write(LogLevel::Warning, message); }
void log_error(std::string_view message) { write(LogLevel::Error, message); }

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}

LogCapture::LogCapture() {
    std::lock_guard lock(g_captures_mutex);
    g_captures.push_back(this);
    g_any_capture.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
    // Waits for any thread still handing a message to the captures; once the entry is erased, no
    // later message can reach this object.
    std::lock_guard lock(g_captures_mutex);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    // Stays true while other captures remain.
    g_any_capture.store(!g_captures.empty(), std::memory_order_release);
}

void LogCapture::add(LogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(message)});
}

std::vector<LogRecord> LogCapture::records() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        // Relies on LogLevel being declared from least to most severe: asking for Warning gives
        // warnings and errors.
        if (r.level >= level) {
            out.push_back(r.message);
        }
    }
    return out;
}

bool LogCapture::contains(LogLevel level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
        // Both must match exactly: unlike messages(), a higher level does not count, nor does a
        // part of the text.
        return r.level == level && r.message == message;
    });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace core
