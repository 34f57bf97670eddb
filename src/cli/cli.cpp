#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "core/timestamp.h"
#include "processing/display_heights.h"
#include "processing/workbook_pass.h"
#include "record/disclaimer_record.h"

#ifndef VELTRANO_VERSION
#define VELTRANO_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace cli {
namespace {

// Progress lines as the window's run log shows them; each status report as one line.
class ConsoleObserver final : public processing::PassObserver {
  public:
    explicit ConsoleObserver(std::ostream& out) : out_(out) {}

    void progress(const std::string& line) override {
        out_ << "[" << core::stamp_for_run_log() << "] " << line << std::endl;
    }

    void status(const processing::StatusReport& report) override {
        std::string line;
        auto add = [&line](const std::string& part) { line += (line.empty() ? "" : " | ") + part; };
        if (report.row) {
            add("当前处理行数: " + *report.row);
        }
        if (report.sheet) {
            add("当前Sheet名称: " + *report.sheet);
        }
        if (report.success) {
            add("成功数量: " + std::to_string(*report.success));
        }
        if (report.failed) {
            add("失败数量: " + std::to_string(*report.failed));
        }
        if (report.total) {
            add("共计: " + std::to_string(*report.total));
        }
        out_ << "  " << line << std::endl;
    }

  private:
    std::ostream& out_;
};

// Ctrl+C during a run stops the pass: work in flight ends and the job folder keeps what was
// written. A second Ctrl+C ends the process at once.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    g_interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

// Installs the handler for its lifetime.
class InterruptScope {
  public:
    InterruptScope() {
        g_interrupted.store(false);
        previous_ = std::signal(SIGINT, on_interrupt);
    }
    ~InterruptScope() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    void (*previous_)(int) = SIG_DFL;
};

// 1 to 32 in decimal, or nothing.
std::optional<int> parse_jobs(const std::string& text) {
    if (text.empty() || text.size() > 2 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(text);
    if (value < 1 || value > processing::PassLimits::MAX_JOBS) {
        return std::nullopt;
    }
    return value;
}

std::string absolute_utf8(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(core::to_path(path), ec);
    return ec ? path : core::to_utf8(absolute.lexically_normal());
}

bool is_offered_height(const std::string& text) {
    for (const int height : processing::DISPLAY_HEIGHTS) {
        if (text == std::to_string(height)) {
            return true;
        }
    }
    return false;
}

int usage_error(std::ostream& err, const std::string& message) {
    err << "错误: " << message << "\n运行 veltrano-cli --help 查看用法。" << std::endl;
    return EXIT_USAGE;
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"把Excel工作簿中的图片链接替换为图片本身（与窗口程序执行同一处理过程）。",
                 "veltrano-cli"};
    app.set_version_flag("--version", std::string("veltrano-cli ") + VELTRANO_VERSION);
    const std::string default_height = std::to_string(processing::DEFAULT_DISPLAY_HEIGHT);
    std::string height = default_height;
    std::string output;
    std::string workbook;
    bool accept = false;
    std::string jobs_text = std::to_string(processing::PassLimits::DEFAULT_JOBS);
    app.add_option("--height", height,
                   "图片显示高度（像素）: " + processing::display_heights_text())
        ->type_name("N")
        ->default_str(default_height);
    app.add_option("--output", output, "输出位置（默认为工作簿所在文件夹）")->type_name("DIR");
    app.add_option("--jobs", jobs_text, "同时处理的图片链接数量: 1 到 32（1 为逐个处理）")
        ->type_name("N")
        ->default_str(std::to_string(processing::PassLimits::DEFAULT_JOBS));
    app.add_flag("--accept-disclaimer", accept, "显示免责声明并记录接受，然后运行");
    app.add_option("WORKBOOK", workbook, "要处理的 .xlsx 工作簿");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        return usage_error(err, e.what());
    }

    if (!is_offered_height(height)) {
        return usage_error(err, "--height 只能是 " + processing::display_heights_text() +
                                    " 之一，而不是 \"" + height + "\"");
    }
    const std::optional<int> jobs = parse_jobs(jobs_text);
    if (!jobs) {
        return usage_error(err, "--jobs 只能是 1 到 32 之间的整数，而不是 \"" + jobs_text + "\"");
    }
    if (workbook.empty() && !accept) {
        return usage_error(err, "请指定要处理的Excel文件 (WORKBOOK)");
    }
    if (!workbook.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(core::to_path(workbook), ec)) {
            return usage_error(err, "找不到Excel文件: " + workbook);
        }
    }

    if (accept) {
        out << disclaimer_plain_text() << "\n" << std::endl;
        save_disclaimer_agreement();
        if (workbook.empty()) {
            return EXIT_DONE;
        }
    } else if (!check_disclaimer_agreement()) {
        err << "错误: 尚未接受免责声明。请阅读免责声明，并使用 --accept-disclaimer 接受后再运行。"
            << std::endl;
        return EXIT_USAGE;
    }

    const std::string input_file = absolute_utf8(workbook);
    const std::string output_file = output.empty()
                                        ? core::to_utf8(core::to_path(input_file).parent_path())
                                        : absolute_utf8(output);

    ConsoleObserver observer(out);
    processing::WorkbookPass pass(observer);
    processing::PassLimits limits;
    limits.jobs = *jobs;
    pass.set_limits(limits);
    const InterruptScope interrupt_scope;
    pass.set_stop_request(&g_interrupted);
    const processing::RunOutcome outcome =
        processing::run_pass({{"img_height", height}}, [&](int img_height) {
            pass.process_xlsx(input_file, output_file, img_height);
            return pass.output_dir().value_or(std::string());
        });
    if (!outcome.success && g_interrupted.load()) {
        out << "\n⛔ 处理已中断";
        if (pass.output_dir()) {
            out << "\n输出目录: " << *pass.output_dir();
        }
        out << std::endl;
        return EXIT_INTERRUPTED;
    }
    if (!outcome.success) {
        out << "\n❌ 处理失败: " << outcome.error << std::endl;
        return EXIT_FAILED;
    }
    out << "\n✅ 处理完成!\n输出目录: " << outcome.output_dir << std::endl;
    return EXIT_DONE;
}

}  // namespace cli
