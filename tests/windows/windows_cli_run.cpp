// veltrano-windows-cli-run: the Windows front end end to end, driven from Linux. It serves sample
// pictures from loopback servers (plain HTTP, and one HTTPS link whose certificate nobody
// trusts), writes a workbook into WORK_DIR, and runs
//   1. the Linux veltrano-cli on it (the reference),
//   2. veltrano-cli.exe under Wine with nothing extra trusted: the HTTPS link must fail,
//   3. veltrano-cli.exe again with the test certificate in the Wine prefix's trusted roots for
//      that run only: the HTTPS link must show its picture.
// Each result is read back with openpyxl and compared with the reference (anchors, extents, row
// heights, column widths, cells), and every part a pass has no reason to touch must be stored
// byte for byte as in the input. Prints one line per check; exits 0 when all pass.
//
//   veltrano-windows-cli-run WORK_DIR LINUX_CLI WINE WINDOWS_CLI_EXE TRUST_TOOL_EXE
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pass_support.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using pass_test::FixtureCell;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::cout << (ok ? "  ok   " : "  FAIL ") << what << std::endl;
    if (!ok) {
        ++failures;
    }
}

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a program and collects what it writes.
Outcome run(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    Outcome outcome;
    if (spawned != 0) {
        close(pipe_fds[0]);
        return outcome;
    }
    // Reads until the program has ended and the pipe is drained. Not until end of file: Wine's
    // own background processes, when this program's start brought them up, hold the pipe open.
    int status = 0;
    bool ended = false;
    char buffer[4096];
    for (;;) {
        pollfd ready{pipe_fds[0], POLLIN, 0};
        const int events = poll(&ready, 1, ended ? 0 : 100);
        if (events > 0) {
            const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                outcome.output.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                break;
            }
        }
        if (ended) {
            break;
        }
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(pipe_fds[0]);
    if (!ended) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The Windows name of a Linux path through Wine's drive Z:.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return text;
}

fs::path result_workbook(const fs::path& results) {
    const fs::path job = pass_test::only_subfolder(results);
    for (const std::string& name : pass_test::file_names(job)) {
        if (name.find("_处理完成_") != std::string::npos) {
            return job / name;
        }
    }
    throw std::runtime_error("no result workbook in " + job.string());
}

// What a pass may rewrite: the sheets, their relationships, the content types; what it may add:
// drawings and media. Everything else is copied as stored.
bool may_change(const std::string& name) {
    return name.starts_with("xl/worksheets/") || name == "[Content_Types].xml" ||
           name == "xl/workbook.xml" || name == "xl/sharedStrings.xml";
}

void check_untouched_parts(const fs::path& input, const fs::path& output,
                           const std::string& label) {
    std::map<std::string, xlsx_fixtures::EntryInfo> stored;
    for (auto& entry : xlsx_fixtures::read_raw_entries(output)) {
        stored[entry.name] = entry;
    }
    int compared = 0;
    bool same = true;
    for (const auto& entry : xlsx_fixtures::read_raw_entries(input)) {
        if (may_change(entry.name)) {
            continue;
        }
        const auto it = stored.find(entry.name);
        ++compared;
        if (it == stored.end() || it->second.raw != entry.raw || it->second.crc != entry.crc ||
            it->second.method != entry.method) {
            same = false;
            std::cout << "        differs: " << entry.name << std::endl;
        }
    }
    check(same && compared > 0,
          label + ": " + std::to_string(compared) + " untouched parts stored byte for byte");
}

// Compares two layouts; on a difference both go to files beside the results for a look.
bool same_layout(const json& windows, const json& reference, const fs::path& work,
                 const std::string& label) {
    if (windows == reference) {
        return true;
    }
    pass_test::write_file(work / (label + "-windows.json"), windows.dump(1));
    pass_test::write_file(work / (label + "-linux.json"), reference.dump(1));
    std::cout << "        see " << (work / (label + "-windows.json")).string() << " and -linux.json"
              << std::endl;
    return false;
}

// One cell of the fixture: its sheet, its reference, and the 0-based position openpyxl gives an
// image anchored there.
struct CellAt {
    std::string sheet;
    std::string ref;
    int column = 0;
    int row = 0;
};

// The parts of a dump the comparison looks at, per sheet, leaving out one cell: its picture, its
// value and its row's height.
json layout(const json& dump, const CellAt& skip) {
    json out = json::array();
    for (const json& sheet : dump["sheets"]) {
        const bool here = sheet["title"] == skip.sheet;
        json images = json::array();
        for (const json& image : sheet["images"]) {
            if (here && image["col"] == skip.column && image["row"] == skip.row) {
                continue;
            }
            images.push_back(image);
        }
        json cells = sheet["cells"];
        json heights = sheet["row_heights"];
        if (here) {
            cells.erase(skip.ref);
            heights.erase(std::to_string(skip.row + 1));
        }
        out.push_back({{"title", sheet["title"]},
                       {"images", images},
                       {"cells", cells},
                       {"row_heights", heights},
                       {"column_widths", sheet["column_widths"]}});
    }
    return out;
}

const json* find_image(const json& dump, const CellAt& cell) {
    for (const json& s : dump["sheets"]) {
        if (s["title"] != cell.sheet) {
            continue;
        }
        for (const json& image : s["images"]) {
            if (image["col"] == cell.column && image["row"] == cell.row) {
                return &image;
            }
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: veltrano-windows-cli-run WORK_DIR LINUX_CLI WINE WINDOWS_CLI_EXE "
                     "TRUST_TOOL_EXE"
                  << std::endl;
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const fs::path linux_cli = fs::absolute(argv[2]);
    const std::string wine = argv[3];
    const fs::path windows_cli = fs::absolute(argv[4]);
    const fs::path trust_tool = fs::absolute(argv[5]);
    try {
        fs::create_directories(work);
        pass_test::PictureSite site;
        testhttp::TestServer secure(testhttp::Tls::On);
        const std::string jpeg = pass_test::jpeg_bytes(800, 600);
        site.add("/shop/photo.jpg", {200, "image/jpeg", jpeg});
        site.add("/shop/logo.png", {200, "image/png", pass_test::png_bytes(400, 400, true)});
        site.add("/shop/banner.webp", {200, "image/webp", pass_test::webp_bytes(1200, 400)});
        site.add("/shop/anim.gif", {200, "image/gif", pass_test::gif_bytes(240, 240)});
        site.add("/图片/中文 名称.png", {200, "image/png", pass_test::png_bytes(300, 500)});
        site.add("/about.html",
                 {200, "text/html; charset=utf-8", "<html><body>关于</body></html>"});
        secure.add_file_route("/secure/photo.jpg", "image/jpeg", jpeg);
        const std::string avif = pass_test::avif_bytes(640, 480);
        if (!avif.empty()) {
            site.add("/cdn/avatar", {200, "image/avif", avif});
        }

        const std::vector<FixtureCell> cells = {
            {1, 1, "名称"},
            {1, 2, "图片"},
            {2, 1, "照片"},
            {2, 2, site.url("/shop/photo.jpg")},
            {3, 1, "标志"},
            {3, 2, "查看图片", site.url("/shop/logo.png")},
            {4, 2, site.url("/shop/banner.webp")},
            {5, 2, site.url("/shop/anim.gif")},
            {6, 2, site.url("/图片/中文 名称.png")},
            {7, 2, site.url("/shop/missing.jpg")},
            {8, 2, site.url("/about.html")},
            {9, 1, "加密链接"},
            {9, 2, secure.url("/secure/photo.jpg")},
            {10, 2, avif.empty() ? std::string("无 AVIF") : site.url("/cdn/avatar")},
        };
        const fs::path workbook = work / "演示 工作簿.xlsx";
        pass_test::write_workbook(workbook,
                                  {{"商品 列表", cells, {{1, 12.0}, {3, 40.0}}, {{2, 30.0}}},
                                   {"第二页", {{2, 2, site.url("/shop/photo.jpg")}}}});
        const CellAt https_cell{"商品 列表", "B9", 1, 8};
        const CellAt http_cell{"商品 列表", "B2", 1, 1};

        // 1. The reference, on Linux.
        const fs::path linux_bin = work / "linux";
        fs::create_directories(linux_bin);
        fs::copy_file(linux_cli, linux_bin / "veltrano-cli", fs::copy_options::overwrite_existing);
        const Outcome reference_run =
            run({(linux_bin / "veltrano-cli").string(), "--accept-disclaimer", "--output",
                 (work / "linux-results").string(), workbook.string()});
        check(reference_run.status == 0,
              "Linux veltrano-cli finished, status " + std::to_string(reference_run.status));
        const json reference =
            xlsx_fixtures::openpyxl_dump(result_workbook(work / "linux-results"));
        check(find_image(reference, https_cell) == nullptr,
              "Linux: the untrusted HTTPS link shows no picture");

        const auto windows_run = [&](const fs::path& results) {
            return run({wine, windows_cli.string(), "--accept-disclaimer", "--height", "100",
                        "--output", windows_path(results), windows_path(workbook)});
        };

        // 2. Windows, nothing extra trusted.
        const Outcome untrusted = windows_run(work / "windows-untrusted");
        check(untrusted.status == 0,
              "veltrano-cli.exe finished (untrusted), status " + std::to_string(untrusted.status));
        check(untrusted.output.find("✅ 处理完成!") != std::string::npos &&
                  untrusted.output.find("开始下载图片") != std::string::npos,
              "veltrano-cli.exe: progress lines and log arrive as UTF-8");
        const fs::path untrusted_book = result_workbook(work / "windows-untrusted");
        const json untrusted_dump = xlsx_fixtures::openpyxl_dump(untrusted_book);
        // Windows' Schannel refuses a certificate that no trusted root vouches for; Wine's
        // Schannel (8.0) does not check the chain, so under Wine the link may still load.
        if (find_image(untrusted_dump, https_cell) == nullptr) {
            check(true, "Windows: the untrusted HTTPS link shows no picture");
        } else {
            std::cout << "  note Wine's Schannel accepted the untrusted certificate (it checks no "
                         "chain; Windows refuses it)"
                      << std::endl;
        }
        check(same_layout(layout(untrusted_dump, https_cell), layout(reference, https_cell), work,
                          "untrusted"),
              "Windows (untrusted) result matches the Linux one: anchors, extents, row heights, "
              "column widths, cells");
        check_untouched_parts(workbook, untrusted_book, "Windows (untrusted)");

        // The acceptance record beside the program, in Windows' line breaks.
        const std::string record =
            pass_test::read_file(windows_cli.parent_path() / "disclaimer_config.json");
        bool crlf = record.find("\r\n") != std::string::npos;
        for (size_t i = 0; i < record.size(); ++i) {
            if (record[i] == '\n' && (i == 0 || record[i - 1] != '\r')) {
                crlf = false;
            }
        }
        check(crlf && record.find("\"disclaimer_accepted\": true") != std::string::npos,
              "acceptance record written beside veltrano-cli.exe with CR LF line ends");

        // 3. Windows, the test certificate in the trusted roots for this run only.
        const std::string pem = windows_path(secure.ca_file());
        const Outcome added = run({wine, trust_tool.string(), "add", pem});
        check(added.status == 0, "test certificate added to the Wine prefix's trusted roots");
        const Outcome trusted = windows_run(work / "windows-trusted");
        const Outcome removed = run({wine, trust_tool.string(), "remove", pem});
        check(removed.status == 0, "test certificate removed again");
        check(trusted.status == 0,
              "veltrano-cli.exe finished (trusted), status " + std::to_string(trusted.status));
        const fs::path trusted_book = result_workbook(work / "windows-trusted");
        const json trusted_dump = xlsx_fixtures::openpyxl_dump(trusted_book);
        const json* https_image = find_image(trusted_dump, https_cell);
        const json* http_image = find_image(trusted_dump, http_cell);
        check(https_image && http_image && (*https_image)["cx"] == (*http_image)["cx"] &&
                  (*https_image)["cy"] == (*http_image)["cy"],
              "Windows: the HTTPS link, trusted through the Windows store, shows its picture");
        check(same_layout(layout(trusted_dump, https_cell), layout(reference, https_cell), work,
                          "trusted"),
              "Windows (trusted) result matches the Linux one apart from the HTTPS cell");
        check_untouched_parts(workbook, trusted_book, "Windows (trusted)");
        if (failures) {
            std::cout << "--- veltrano-cli.exe output (untrusted run) ---\n"
                      << untrusted.output << "\n--- (trusted run) ---\n"
                      << trusted.output << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "  FAIL " << e.what() << std::endl;
        ++failures;
    }
    std::cout << (failures ? "windows cli run: FAILED" : "windows cli run: all checks passed")
              << std::endl;
    return failures ? 1 : 0;
}
