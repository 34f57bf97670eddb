/*
 * Runs the command line tool and checks what a user gets from it: exit status, printed text and
 * the folders left on disk. Most tests call run_cli inside the test process with string streams in
 * place of the console, while the last two start a copy of the built executable. The fixture gives
 * a test its own temporary folder, a program folder inside it for the disclaimer record, and a
 * local picture site. A run needs that record, so a test either calls accept() first or passes
 * --accept-disclaimer. Job folders are then counted or opened to see whether a run really started.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "core/paths.h"
#include "core/text.h"
#include "imaging/imaging.h"
#include "pass_support.h"
#include "record/disclaimer_record.h"
#include "xlsx/cell_pictures.h"

namespace cli {
namespace {

using pass_test::TempDir;
namespace fs = std::filesystem;

// What one in-process run left behind. The status starts at -1, which matches neither the 0 of a
// finished run nor the 2 of a usage error.
struct CliRun {
    int status = -1;
    std::string out, err;
};

// Member order matters here: program is built from dir.path(), so dir has to be declared, and
// therefore initialised, before it.
class CliTest : public ::testing::Test {
  protected:
    TempDir dir{"veltrano-cli"};
    fs::path program = dir.path() / "program";
    pass_test::PictureSite site;

    // The program folder is set anew before each test, so a record written by an earlier test in
    // the same process cannot make a later one start out as accepted.
    void SetUp() override {
        fs::create_directories(program);
        set_program_folder(program.string());
    }
    // The program name goes in before the pointers are taken, because inserting into args moves
    // its strings and would leave argv dangling. args then stays unchanged until run_cli returns.
    // The array has no closing null pointer, so its length travels in the count alone.
    CliRun run(std::vector<std::string> args) {
        args.insert(args.begin(), "veltrano-cli");
        std::vector<const char*> argv;
        argv.reserve(args.size());
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out, err;
        CliRun r;
        r.status = run_cli(static_cast<int>(argv.size()), argv.data(), out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // Registers the picture with the site before writing its URL into cell A1 of sheet S. The 60 x
    // 30 size matters to the resolution test, which works out its expected size from it.
    fs::path workbook() {
        site.add("/a.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(60, 30)});
        fs::path path = dir.path() / "book.xlsx";
        pass_test::write_workbook(path, {{"S", {{1, 1, site.url("/a.jpg")}}}});
        return path;
    }
    void accept() { save_disclaimer_agreement(); }
    // Counts direct subfolders by adding each condition as 0 or 1. The program folder is left out
    // because it lies in the same temporary folder as the default output; files such as book.xlsx
    // do not count either.
    size_t job_folders(const fs::path& folder) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder)) {
            n += e.is_directory() && e.path() != program;
        }
        return n;
    }
};

// The disclaimer is accepted first so that a refusal can come only from the arguments. The whole
// error text is compared, which also proves that nothing else is printed to the error stream.
TEST_F(CliTest, UsageErrorsExitTwoWithAClearMessage) {
    accept();
    const fs::path book = workbook();
    struct Case {
        std::vector<std::string> args;
        // Without the leading "错误: " and the closing hint at --help, which the loop adds around
        // it.
        std::string says;  // the whole first line
    };
    // The height "120" is a number missing from the list and "abc" is no number, yet both get the
    // same message. For --jobs, 0 and 33 lie just outside the range 1 to 32. "Excel" and
    // "Original" show that option values are case-sensitive.
    const Case cases[] = {
        {{}, "请指定要处理的Excel工作簿文件"},
        {{"--height", "120", book.string()},
         "--height 只能是 20, 30, 50, 100, 200, 300, 400, 500 之一，而不是 \"120\""},
        {{"--height", "abc", book.string()},
         "--height 只能是 20, 30, 50, 100, 200, 300, 400, 500 之一，而不是 \"abc\""},
        {{book.string(), "--height"}, "--height 后面缺少取值"},
        {{"--height", "20", "--height", "30", book.string()}, "--height 只能指定一次"},
        {{"--accept-disclaimer=abc", book.string()}, "--accept-disclaimer 不接受取值"},
        {{(dir.path() / "missing.xlsx").string()},
         "找不到Excel文件: " + (dir.path() / "missing.xlsx").string()},
        {{dir.path().string()}, "这是一个文件夹，不是Excel工作簿文件: " + dir.path().string()},
        {{"--bogus", book.string()}, "无法识别的选项: --bogus"},
        {{book.string(), "extra"}, "多余的参数: extra（只能指定一个工作簿）"},
        {{"--jobs", "0", book.string()}, "--jobs 只能是 1 到 32 之间的整数，而不是 \"0\""},
        {{"--jobs", "33", book.string()}, "--jobs 只能是 1 到 32 之间的整数，而不是 \"33\""},
        {{"--jobs", "four", book.string()}, "--jobs 只能是 1 到 32 之间的整数，而不是 \"four\""},
        {{"--placement", "inline", book.string()},
         "--placement 只能是 floating, excel, wps 之一，而不是 \"inline\""},
        {{"--placement", "Excel", book.string()},
         "--placement 只能是 floating, excel, wps 之一，而不是 \"Excel\""},
        {{"--resolution", "100", book.string()},
         "--resolution 只能是 original, 220, 150, 96 之一，而不是 \"100\""},
        {{"--resolution", "Original", book.string()},
         "--resolution 只能是 original, 220, 150, 96 之一，而不是 \"Original\""},
    };
    for (const Case& c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, EXIT_USAGE) << r.err;
        EXPECT_EQ(r.err, "错误: " + c.says + "\n运行 veltrano-cli --help 查看用法。\n");
    }
    // Seventeen refusals in a row must not have created a single job folder beside the workbook.
    EXPECT_EQ(job_folders(dir.path()), 0u);
}

// accept() is not called here, so help and version have to work before the disclaimer is accepted.
TEST_F(CliTest, HelpAndVersionExitZero) {
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.status, EXIT_DONE);
    for (const char* option :
         {"--height 像素=100", "--output 文件夹", "--jobs 数量=8", "--placement 方式=floating",
          "--resolution 分辨率=original", "--accept-disclaimer", "--version", "-h,--help"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    // Every line is Chinese: CLI11's English headings, placeholders and help texts are gone.
    EXPECT_EQ(help.out.rfind("把Excel工作簿中的图片链接替换为图片本身", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n用法: veltrano-cli [选项] [工作簿]\n"), std::string::npos);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        // The search is case-sensitive and covers the whole line, so the lower-case option names
        // do not trip it.
        for (const char* english : {"Usage", "OPTIONS", "Options", "Positionals", "TEXT", "Print",
                                    "Display", "WORKBOOK"}) {
            EXPECT_EQ(line.find(english), std::string::npos) << line;
        }
        // In UTF-8 the common Chinese characters, U+4E00 to U+9FFF, start with a byte from E4 to
        // E9. Finding one such byte is enough; a line with nothing but an option name and no
        // Chinese description would fail.
        EXPECT_TRUE(line.empty() ||
                    line.find_first_of("\xE4\xE5\xE6\xE7\xE8\xE9") != std::string::npos)
            << "no Chinese in: " << line;
    }
    const CliRun version = run({"--version"});
    EXPECT_EQ(version.status, EXIT_DONE);
    EXPECT_NE(version.out.find("veltrano-cli 3.0.0"), std::string::npos) << version.out;
}

// Walks one program folder through its states in order: no record, a record that says false,
// acceptance, and an accepted record. The steps build on each other and cannot be reordered.
TEST_F(CliTest, RefusesToRunUntilTheDisclaimerIsAccepted) {
    const fs::path book = workbook();
    CliRun r = run({book.string()});
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_NE(r.err.find("--accept-disclaimer"), std::string::npos);
    EXPECT_EQ(job_folders(dir.path()), 0u);

    {  // a record that says not accepted counts the same
        // The stream is a temporary, destroyed at the end of this statement, so the record is
        // written out and closed before the next run reads it.
        std::ofstream(program / "disclaimer_config.json") << R"({"disclaimer_accepted": false})";
    }
    r = run({book.string()});
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_EQ(job_folders(dir.path()), 0u);

    // Accepting prints the disclaimer, writes the record and runs.
    r = run({"--accept-disclaimer", book.string()});
    EXPECT_EQ(r.status, EXIT_DONE) << r.out << r.err;
    EXPECT_NE(r.out.find(disclaimer_plain_text()), std::string::npos);
    EXPECT_TRUE(check_disclaimer_agreement());
    // One folder in total, which shows that the two refused runs before it left none.
    EXPECT_EQ(job_folders(dir.path()), 1u);

    // From then on the record suffices.
    r = run({book.string()});
    EXPECT_EQ(r.status, EXIT_DONE);
    EXPECT_EQ(r.out.find(disclaimer_plain_text()), std::string::npos);
}

// An empty command line is a usage error, but the acceptance option alone is a complete command
// and ends with success.
TEST_F(CliTest, AcceptingWithoutAWorkbookOnlyWritesTheRecord) {
    const CliRun r = run({"--accept-disclaimer"});
    EXPECT_EQ(r.status, EXIT_DONE);
    EXPECT_TRUE(check_disclaimer_agreement());
}

TEST_F(CliTest, ARunPrintsTimedProgressStatusLinesAndTheJobFolder) {
    accept();
    const fs::path book = workbook();
    const fs::path out = dir.path() / "results";
    const CliRun r = run({"--height", "50", "--output", out.string(), book.string()});
    ASSERT_EQ(r.status, EXIT_DONE) << r.out << r.err;
    // The path is escaped before it goes into the pattern: "\\$&" puts a backslash before each
    // special character, so "book.xlsx" becomes "book\.xlsx" and its dot matches just a dot.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("^\\[\\d\\d:\\d\\d:\\d\\d\\] 开始处理Excel文件: " +
                          std::regex_replace(book.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                             "\\$&"))));
    EXPECT_NE(r.out.find("] 确认为图片URL准备下载\n"), std::string::npos);
    EXPECT_NE(
        r.out.find("当前处理行数: 1/1 | 当前Sheet名称: S | 成功数量: 1 | 失败数量: 0 | 共计: 1\n"),
        std::string::npos);
    const fs::path job = pass_test::only_subfolder(out);
    EXPECT_NE(r.out.find("\n✅ 处理完成!\n输出目录: " + job.string() + "\n"), std::string::npos)
        << r.out;
    // The folder must be the last thing printed, with nothing after its line.
    EXPECT_TRUE(core::ends_with(r.out, "输出目录: " + job.string() + "\n"));
}

// Runs the same workbook once for each of the two in-cell forms, with an output folder of its own
// for each, so that only_subfolder finds exactly one job.
TEST_F(CliTest, ThePlacementOptionPutsThePicturesIntoTheirCells) {
    accept();
    const fs::path book = workbook();
    for (const char* form : {"excel", "wps"}) {
        const fs::path out = dir.path() / form;
        const CliRun r = run({"--placement", form, "--output", out.string(), book.string()});
        ASSERT_EQ(r.status, EXIT_DONE) << r.out << r.err;
        fs::path result;
        // The result's name carries a time stamp, so the workbook is found by its extension among
        // the entries of the job folder.
        for (const auto& e : fs::directory_iterator(pass_test::only_subfolder(out))) {
            if (e.path().extension() == ".xlsx") {
                result = e.path();
            }
        }
        const auto check = xlsx_fixtures::resolve_cell_pictures(result);
        EXPECT_TRUE(check.problems.empty());
        ASSERT_EQ(check.pictures.size(), 1u);
        // The option's value and the form name reported by the reader are the same word, so one
        // string serves for both.
        EXPECT_EQ(check.pictures[0].form, form);
    }
}

TEST_F(CliTest, TheResolutionOptionStoresThePicturesAtTheShownSize) {
    accept();
    const fs::path book = workbook();  // a 60 x 30 picture
    const fs::path out = dir.path() / "out";
    const CliRun r =
        run({"--resolution", "96", "--height", "20", "--output", out.string(), book.string()});
    ASSERT_EQ(r.status, EXIT_DONE) << r.out << r.err;
    // Named once, at the start.
    const std::string named = "图片分辨率: 电子邮件（96 ppi）\n";
    ASSERT_NE(r.out.find(named), std::string::npos) << r.out;
    // The first and the last occurrence coincide, so the line is printed once.
    EXPECT_EQ(r.out.find(named), r.out.rfind(named));
    EXPECT_LT(r.out.find(named), r.out.find("下载图片成功"));
    const fs::path job = pass_test::only_subfolder(out);
    const auto stored = pass_test::file_names(job / core::to_path("压缩后图片"));
    ASSERT_EQ(stored.size(), 1u);
    const imaging::PictureInfo info =
        imaging::read_picture_info(core::to_utf8(job / core::to_path("压缩后图片") / stored[0]));
    // The shown height is 20 pixels, so the width is 60 * 20 / 30 = 40. At 96 ppi one stored pixel
    // stands for one shown pixel, so the stored copy has just this size.
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 20);
    const auto originals = pass_test::file_names(job / core::to_path("原图"));
    ASSERT_EQ(originals.size(), 1u);
    // The reduction applies to the compressed copy; the original must still hold the bytes the
    // site served.
    EXPECT_EQ(pass_test::read_file(job / core::to_path("原图") / originals[0]),
              pass_test::jpeg_bytes(60, 30));
}

// Without --output the job folder lands next to book.xlsx, where job_folders skips the program
// folder and finds this one.
TEST_F(CliTest, OutputDefaultsToTheWorkbookFolder) {
    accept();
    const fs::path book = workbook();
    const CliRun r = run({"--jobs", "1", book.string()});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_EQ(job_folders(dir.path()), 1u);
}

TEST_F(CliTest, AFailedRunExitsOneWithTheReason) {
    accept();
    const fs::path broken = dir.path() / "broken.xlsx";
    pass_test::write_file(broken, "not a workbook");
    const CliRun r = run({broken.string()});
    EXPECT_EQ(r.status, EXIT_FAILED);
    // The reason for a failed run goes to standard output along with the progress, whereas usage
    // errors go to the error stream.
    const size_t at = r.out.find("\n❌ 处理失败: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // At least two bytes have to follow the prefix, so a lone newline does not pass for a reason.
    EXPECT_GT(r.out.size(), at + std::string("\n❌ 处理失败: ").size() + 1);
    // The reason must not bring the prefix along a second time.
    EXPECT_EQ(r.out.find("处理失败: 处理失败"), std::string::npos);
}

// The real executable, copied so that its record lies in a folder of the test's own.
TEST_F(CliTest, ExecutableKeepsItsRecordBesideItself) {
    const fs::path exe = program / "veltrano-cli";
    fs::copy_file(VELTRANO_CLI_EXE, exe);
    const fs::path book = workbook();
    // Runs the copy through the shell with its output thrown away. Paths are quoted in case they
    // contain spaces. A process that did not exit normally yields -1, which equals none of the
    // expected statuses.
    auto status = [&](const std::string& args) {
        const std::string command = "\"" + exe.string() + "\" " + args + " >/dev/null 2>&1";
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    // Makes sure the sequence starts without a record; removing a file that does not exist is not
    // an error.
    fs::remove(program / "disclaimer_config.json");
    EXPECT_EQ(status("--version"), 0);
    EXPECT_EQ(status(""), 2);
    EXPECT_EQ(status("\"" + book.string() + "\""), 2);  // not accepted yet
    // Neither the version call nor the two refused runs may write the record.
    EXPECT_FALSE(fs::exists(program / "disclaimer_config.json"));
    EXPECT_EQ(status("--accept-disclaimer \"" + book.string() + "\""), 0);
    EXPECT_TRUE(fs::exists(program / "disclaimer_config.json"));
    // This is a new process, so the acceptance can reach it only through the file on disk.
    EXPECT_EQ(status("\"" + book.string() + "\""), 0);
}

// Ctrl+C during a run with downloads in flight: they end at once, the workbook is saved as it
// stands (no cell was placed yet), the status is 130, nothing lies beside the job folder.
TEST_F(CliTest, InterruptEndsTheRunInFlight) {
    const fs::path exe = program / "veltrano-cli";
    fs::copy_file(VELTRANO_CLI_EXE, exe);
    accept();
    // Each answer is held back for 30 seconds, so the downloads are certain to be still open when
    // the signal arrives.
    site.add("/stall.jpg",
             {200, "image/jpeg", pass_test::jpeg_bytes(20, 20), std::chrono::milliseconds(30000)});
    std::vector<pass_test::FixtureCell> cells;
    // Twelve links against the default of eight jobs leave four waiting. The query makes each URL
    // different, so that one download cannot serve several cells, while the site counts them under
    // the one path.
    for (std::uint32_t row = 1; row <= 12; ++row) {
        cells.push_back({row, 1, site.url("/stall.jpg?n=" + std::to_string(row))});
    }
    const fs::path book = dir.path() / "stall.xlsx";
    pass_test::write_workbook(book, {{"S", cells}});
    const fs::path out = dir.path() / "out";

    // Named strings keep the text alive; argv holds bare pointers into them until the process has
    // been spawned.
    const std::string exe_text = exe.string(), book_text = book.string(), out_text = out.string();
    const char* const argv[] = {exe_text.c_str(), "--output", out_text.c_str(), book_text.c_str(),
                                nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string printed = (dir.path() / "printed.txt").string();
    // Standard output goes to a file for reading after the process ends; the error stream is
    // discarded.
    posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe_text.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits until the eight default jobs have all sent their request. A signal sent earlier could
    // hit the program before any download was in flight.
    while (site.count("/stall.jpg", "GET") < 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGINT);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);  // long before the 30 s stalls end
    // The program has to catch SIGINT and exit by itself. Being killed by the signal, the default
    // action, would fail here.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), EXIT_INTERRUPTED);
    // Still eight: the four waiting links were not started after the interrupt.
    EXPECT_EQ(site.count("/stall.jpg", "GET"), 8);
    EXPECT_NE(pass_test::read_file(printed).find("⛔ 已停止：已处理 0 个单元格，其余单元格保持原样"),
              std::string::npos);
    // The test's own output file has to go before the folder is listed, or it would show up as a
    // leftover.
    fs::remove(printed);
    EXPECT_EQ(pass_test::file_names(dir.path()),
              (std::vector<std::string>{"out", "program", "stall.xlsx"}));
    const fs::path job = pass_test::only_subfolder(out);
    const std::vector<std::string> names = pass_test::file_names(job);
    ASSERT_EQ(names.size(), 3u);
    // The workbook's name starts with an ASCII letter and so sorts before the folders with Chinese
    // names, whose first byte is above 0x7F.
    EXPECT_EQ(core::to_path(names[0]).extension(), ".xlsx");
}

}  // namespace
}  // namespace cli
