/*
 * Runs one workbook pass from the command line and turns its result into an exit status. Arguments
 * are parsed as text, checked one after another, and then the disclaimer is settled, all before
 * the pass is built, so a usage error leaves the workbook unprocessed. During the pass an observer
 * prints progress to the output stream, while the Ctrl+C handler sets a process-wide flag that the
 * pass is given as its stop request. Usage errors and warnings go to the error stream; the outcome
 * of a run, failure included, goes to the output stream.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "core/timestamp.h"
#include "imaging/imaging.h"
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
        // Ends with a flush, so the line appears while the pass is still working, even through a
        // pipe.
        out_ << "[" << core::stamp_for_run_log() << "] " << line << std::endl;
    }

    // Prints only the fields the report carries, and skipped links only when there are some. With
    // 3 successes and 1 failure set, the line reads "成功数量: 3 | 失败数量: 1".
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
        if (report.skipped && *report.skipped > 0) {
            add("跳过数量: " + std::to_string(*report.skipped));
        }
        out_ << "  " << line << std::endl;
    }

  private:
    // Borrowed: the stream must outlive the observer.
    std::ostream& out_;
};

// Ctrl+C during a run stops the pass: work in flight ends, the cells placed so far are saved and
// the rest left as they were. A second Ctrl+C ends the process at once.
std::atomic<bool> g_interrupted{false};
// A signal handler may touch an atomic only if it is lock-free, so a platform without that fails
// to build.
static_assert(std::atomic<bool>::is_always_lock_free);

// Does only what a signal handler may do: set the flag and restore the default action, which is
// what lets a second Ctrl+C end the process.
extern "C" void on_interrupt(int) {
    g_interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

// Installs the handler for its lifetime.
class InterruptScope {
  public:
    InterruptScope() {
        // Cleared before the handler goes in. The other way round, a Ctrl+C arriving between the
        // two steps would be lost.
        g_interrupted.store(false);
        previous_ = std::signal(SIGINT, on_interrupt);
    }
    // SIG_ERR reports that the installation failed and is no handler to put back, so the default
    // action takes its place.
    ~InterruptScope() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
    // A copy would restore the previous handler a second time, perhaps in the middle of a run.
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    void (*previous_)(int) = SIG_DFL;
};

// 1 to 32 in decimal, or nothing.
std::optional<int> parse_jobs(const std::string& text) {
    // Two digits at most, checked before the conversion, so std::stoi can neither overflow nor
    // throw. "08" gives 8; "+4", "4x" and "032" are refused here, "0" and "33" by the range below.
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

// Resolves "." and ".." by text alone, without following links on disk. When the current folder
// cannot be found, the path comes back as it was given.
std::string absolute_utf8(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(core::to_path(path), ec);
    return ec ? path : core::to_utf8(absolute.lexically_normal());
}

// The height the text names, when the window offers it too.
std::optional<int> offered_height(const std::string& text) {
    // Compared as text, so a leading zero or a unit such as "px" makes the value unknown instead
    // of being dropped.
    for (const int height : processing::DISPLAY_HEIGHTS) {
        if (text == std::to_string(height)) {
            return height;
        }
    }
    return std::nullopt;
}

int usage_error(std::ostream& err, const std::string& message) {
    err << "错误: " << message << "\n运行 veltrano-cli --help 查看用法。" << std::endl;
    return EXIT_USAGE;
}

// Columns a text takes on a terminal: Chinese characters (three bytes in UTF-8) take two.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing; the first byte of each character decides its
        // width. From 0xE0 on it starts a sequence of three or four bytes, counted as two columns:
        // "用法a" takes 2 + 2 + 1 = 5.
        if ((byte & 0xC0) != 0x80) {
            width += byte >= 0xE0 ? 2 : 1;
        }
    }
    return width;
}

// The help in Chinese: CLI11's own headings and placeholders, the positional by its Chinese
// name, and the descriptions lined up by the columns the names take rather than their bytes.
class ChineseFormatter final : public CLI::Formatter {
  public:
    ChineseFormatter() {
        label("Usage", "用法");
        label("OPTIONS", "选项");
        label("Positionals", "参数");
        label("REQUIRED", "必填");
        label("TEXT", "文本");
    }

    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        const std::string name =
            "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
        const std::size_t width = display_width(name);
        const std::size_t column = get_column_width();
        std::string line = name;
        // With a column of 30, a name 12 wide gets 18 spaces. A name that reaches the column puts
        // its description on the next line, so the two never touch.
        line += width < column ? std::string(column - width, ' ') : "\n" + std::string(column, ' ');
        return line + make_option_desc(opt) + "\n";
    }
};

// The option a CLI11 failure message names, or nullptr (its messages name an option by its
// long name, and every option here has one).
const CLI::Option* option_named_in(const CLI::App& app, const std::string& message) {
    // Names without a leading dash are passed over, which leaves out the positional. The first
    // registered option whose name occurs in the message wins, so a new option whose name begins
    // another's must be registered with that in mind.
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name();
        if (!name.empty() && name[0] == '-' && message.find(name) != std::string::npos) {
            return option;
        }
    }
    return nullptr;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : " ") + item;
    }
    return out;
}

// CLI11's failure, said in Chinese; its own message is English.
std::string parse_failure(const CLI::App& app, const CLI::ParseError& e) {
    const std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        std::vector<std::string> options;
        std::vector<std::string> others;
        for (const std::string& arg : app.remaining()) {
            (arg.size() > 1 && arg[0] == '-' ? options : others).push_back(arg);
        }
        // Unknown options are reported ahead of spare words, because they often cause them: in
        // "--foo 5 a.xlsx" the 5 is taken as the workbook and a.xlsx is left over. A lone "-"
        // counts as a word.
        if (!options.empty()) {
            return "无法识别的选项: " + joined(options);
        }
        return "多余的参数: " + joined(others) + "（只能指定一个工作簿）";
    }
    const CLI::Option* option = option_named_in(app, message);
    const std::string name = option ? option->get_name() : std::string("选项");
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        // An option that expects no value is a flag, so the mismatch means it was given one. For
        // the others, the count tells a repeated option from one without its value.
        if (option && option->get_expected_min() == 0) {
            return name + " 不接受取值";
        }
        if (option && option->count() > 1) {
            return name + " 只能指定一次";
        }
        return name + " 后面缺少取值";
    }
    // The options that take values are bound to strings, which accept any text, so a conversion
    // can fail only for the flag.
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        return name + " 不接受取值";
    }
    return "无法解析命令行参数";
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"把Excel工作簿中的图片链接替换为图片本身（与窗口程序执行同一处理过程）。",
                 "veltrano-cli"};
    app.formatter(std::make_shared<ChineseFormatter>());
    // Has to come before the options are added, since each takes these defaults when it is
    // created.
    app.option_defaults()->group("选项");
    app.set_help_flag("-h,--help", "显示本帮助并退出");
    app.set_version_flag("--version", std::string("veltrano-cli ") + VELTRANO_VERSION,
                         "显示版本并退出");
    const std::string default_height = std::to_string(processing::DEFAULT_DISPLAY_HEIGHT);
    std::string height = default_height;
    std::string output;
    std::string workbook;
    bool accept = false;
    // Kept as text, like the height, so that parse_jobs alone decides what is valid and the error
    // message can quote what was typed.
    std::string jobs_text = std::to_string(processing::PassLimits::DEFAULT_JOBS);
    app.add_option("--height", height,
                   "图片显示高度（像素）: " + processing::display_heights_text())
        ->type_name("像素")
        ->default_str(default_height);
    app.add_option("--output", output, "输出位置（默认为工作簿所在文件夹）")->type_name("文件夹");
    app.add_option("--jobs", jobs_text, "同时处理的图片链接数量: 1 到 32（1 为逐个处理）")
        ->type_name("数量")
        ->default_str(std::to_string(processing::PassLimits::DEFAULT_JOBS));
    std::string placement_text = "floating";
    app.add_option(
           "--placement", placement_text,
           "图片放置方式: floating（浮动在单元格上，默认）, excel（嵌入单元格，Excel 365）, "
           "wps（嵌入单元格，WPS）")
        ->type_name("方式")
        ->default_str("floating");
    std::string resolution_text = "original";
    app.add_option("--resolution", resolution_text,
                   "图片分辨率: original（原始尺寸，最大 1920×2600，默认）, 220（高清）, "
                   "150（网页）, 96（电子邮件）")
        ->type_name("分辨率")
        ->default_str("original");
    app.add_flag("--accept-disclaimer", accept, "显示免责声明并记录接受，然后运行");
    app.add_option("工作簿", workbook, "要处理的 .xlsx 工作簿")->type_name("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        // Success derives from ParseError, so it must be caught first; otherwise --help would end
        // as a usage error.
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        return usage_error(err, parse_failure(app, e));
    }

    const std::optional<int> img_height = offered_height(height);
    if (!img_height) {
        return usage_error(err, "--height 只能是 " + processing::display_heights_text() +
                                    " 之一，而不是 \"" + height + "\"");
    }
    const std::optional<int> jobs = parse_jobs(jobs_text);
    if (!jobs) {
        return usage_error(err, "--jobs 只能是 1 到 32 之间的整数，而不是 \"" + jobs_text + "\"");
    }
    const std::optional<xlsx::Placement> placement = processing::placement_by_name(placement_text);
    if (!placement) {
        return usage_error(
            err, "--placement 只能是 floating, excel, wps 之一，而不是 \"" + placement_text + "\"");
    }
    const std::optional<imaging::Resolution> resolution =
        imaging::resolution_by_name(resolution_text);
    if (!resolution) {
        return usage_error(err, "--resolution 只能是 original, 220, 150, 96 之一，而不是 \"" +
                                    resolution_text + "\"");
    }
    // A missing workbook is allowed together with --accept-disclaimer, which then records the
    // acceptance and ends without a run.
    if (workbook.empty() && !accept) {
        return usage_error(err, "请指定要处理的Excel工作簿文件");
    }
    if (!workbook.empty()) {
        // The overloads with an error code do not throw, so a path that cannot be examined is
        // reported as not found.
        std::error_code ec;
        const fs::path path = core::to_path(workbook);
        if (fs::is_directory(path, ec)) {
            return usage_error(
                err, "这是一个文件夹，不是Excel工作簿文件: " + core::display_path(workbook));
        }
        if (!fs::is_regular_file(path, ec)) {
            return usage_error(err, "找不到Excel文件: " + core::display_path(workbook));
        }
    }

    if (accept) {
        out << disclaimer_plain_text() << "\n" << std::endl;
        // A failed save only brings a warning: the flag accepts the disclaimer for this call, and
        // the run goes on. The next call without the flag depends on the record.
        if (!save_disclaimer_agreement()) {
            err << "警告: " << disclaimer_save_failure_text() << std::endl;
        }
        if (workbook.empty()) {
            return EXIT_DONE;
        }
    } else if (!check_disclaimer_agreement()) {
        err << "错误: 尚未接受免责声明。请阅读免责声明，并使用 --accept-disclaimer 接受后再运行。"
            << std::endl;
        return EXIT_USAGE;
    }

    // Made absolute before the parent folder is taken, because a bare "a.xlsx" has no parent.
    // Started in /data, it gives /data as the default output folder.
    const std::string input_file = absolute_utf8(workbook);
    const std::string output_file = output.empty()
                                        ? core::to_utf8(core::to_path(input_file).parent_path())
                                        : absolute_utf8(output);

    // Only a run decodes pictures: help, version and usage errors come without it.
    const imaging::MainThreadSetup decoders;
    ConsoleObserver observer(out);
    processing::WorkbookPass pass(observer);
    const processing::RunSettings settings{*img_height, *jobs, *placement, *resolution};
    // Clears the flag on construction, so it stands before the pass begins. It lasts until the
    // function returns, so the handler also covers the messages below.
    const InterruptScope interrupt_scope;
    pass.set_stop_request(&g_interrupted);
    processing::PassResult result;
    // The lambda fills result by reference, since run_pass gets only the output folder back from
    // it. If the pass fails, result may still hold its defaults, so it is read only after success
    // has been checked.
    const processing::RunOutcome outcome = processing::run_pass([&] {
        result = pass.process_xlsx(input_file, output_file, settings);
        return pass.output_dir().value_or(std::string());
    });
    // A stopped pass still counts as a success to run_pass, so this case must come before the
    // plain success message. A Ctrl+C that comes too late to stop anything leaves stopped unset,
    // and the run ends as done.
    if (outcome.success && result.stopped) {
        out << "\n⛔ " << processing::finish_message(result)
            << "\n输出目录: " << core::display_path(outcome.output_dir) << std::endl;
        return EXIT_INTERRUPTED;
    }
    // A failure after Ctrl+C is reported as an interruption, not as an error. The output folder is
    // asked of the pass and named only if it was set by then.
    if (!outcome.success && g_interrupted.load()) {
        out << "\n⛔ 处理已中断";
        if (pass.output_dir()) {
            out << "\n输出目录: " << core::display_path(*pass.output_dir());
        }
        out << std::endl;
        return EXIT_INTERRUPTED;
    }
    if (!outcome.success) {
        out << "\n❌ 处理失败: " << outcome.error << std::endl;
        return EXIT_FAILED;
    }
    out << "\n✅ 处理完成!\n输出目录: " << core::display_path(outcome.output_dir) << std::endl;
    return EXIT_DONE;
}

}  // namespace cli
