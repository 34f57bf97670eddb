// The offline demo: makes sample pictures and a sample workbook, serves the pictures from a
// loopback server of its own, runs veltrano-cli on the workbook and says where the result is.
// Nothing leaves the machine and nothing keeps running: the server lives in this process and
// the front end is waited for.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pass_support.h"

// Empties the output folder, fills it with a copy of the front end, generated pictures and a
// workbook linking to them, then runs the copy as a child process and prints where its results
// are. The picture site must stay alive until the child has ended, because the child downloads
// from it while main waits. The exit status is 2 for wrong arguments, 1 for a failure and 0
// otherwise.
extern char** environ;

namespace fs = std::filesystem;
using pass_test::FixtureCell;
using pass_test::PictureSite;

namespace {

// Returns the child's exit status, or -1 when it could not be started, could not be waited for or
// was ended by a signal. args must not be empty: its first entry is the path of the program, which
// posix_spawn does not look up in PATH.
int run_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) {
        // The pointers borrow the strings in args, which outlive the call; the cast is there
        // because posix_spawn takes pointers to non-const char.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so zero is the only success.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::cerr << "无法启动 " << args[0] << std::endl;
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs. Giving up then would let main
    // end and take the picture server away from it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Picture {
    std::string path, content_type, bytes, note;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "用法: veltrano-demo VELTRANO_CLI OUTPUT_DIR" << std::endl;
        return 2;
    }
    const fs::path cli = fs::absolute(argv[1]);
    const fs::path out = fs::absolute(argv[2]);
    try {
        // Deletes everything in OUTPUT_DIR, so the front end given must not lie inside it.
        // Starting empty also matters later: copy_file throws when its target exists, and only one
        // job folder is expected under results.
        fs::remove_all(out);
        fs::create_directories(out / "bin");
        fs::create_directories(out / "pictures");
        // A copy of the front end, so that the acceptance record it writes stays in the demo's
        // folder and not beside the desktop program.
        const fs::path demo_cli = out / "bin" / "veltrano-cli";
        fs::copy_file(cli, demo_cli);

        PictureSite site;
        std::vector<Picture> pictures = {
            {"/shop/photo.jpg", "image/jpeg", pass_test::jpeg_bytes(800, 600), "JPEG 800×600"},
            {"/shop/logo.png", "image/png", pass_test::png_bytes(400, 400, true),
             "PNG 400×400，带透明通道"},
            {"/shop/banner.webp", "image/webp", pass_test::webp_bytes(1200, 400), "WebP 1200×400"},
            {"/shop/anim.gif", "image/gif", pass_test::gif_bytes(240, 240), "GIF 240×240"},
        };
        const std::string avif = pass_test::avif_bytes(640, 480);
        // Empty bytes mean there is no AVIF sample, and the rows close up: with it the pictures
        // fill rows 2 to 6 and the missing link is in row 7, without it rows 2 to 5 and row 6.
        if (!avif.empty()) {
            pictures.push_back({"/cdn/avatar", "image/avif", avif, "AVIF 640×480（链接无扩展名）"});
        }
        for (const Picture& p : pictures) {
            site.add(p.path, {200, p.content_type, p.bytes});
            pass_test::write_file(out / "pictures" / fs::path(p.path).filename(), p.bytes);
        }
        site.add("/about.html",
                 {200, "text/html; charset=utf-8", "<html><body>关于我们</body></html>"});

        std::vector<FixtureCell> cells = {{1, 1, "名称"}, {1, 2, "图片"}, {1, 3, "说明"}};
        std::uint32_t row = 2;
        for (size_t i = 0; i < pictures.size(); ++i, ++row) {
            cells.push_back({row, 1, "样品 " + std::to_string(i + 1)});
            // Every other picture is a hyperlink behind a short text, the rest plain text links.
            if (i % 2 == 0) {
                cells.push_back({row, 2, site.url(pictures[i].path)});
            } else {
                cells.push_back({row, 2, "查看图片", site.url(pictures[i].path)});
            }
            cells.push_back({row, 3, pictures[i].note + (i % 2 == 0 ? "，文本链接" : "，超链接")});
        }
        cells.push_back({row, 1, "失效链接"});
        // This path was not added to the site, which makes the download fail.
        cells.push_back({row, 2, site.url("/shop/missing.jpg")});
        cells.push_back({row++, 3, "服务器返回 404，单元格写入失败原因"});
        cells.push_back({row, 1, "网页链接"});
        cells.push_back({row, 2, site.url("/about.html")});
        cells.push_back({row++, 3, "不是图片，保持不变"});
        const fs::path workbook = out / "演示工作簿.xlsx";
        pass_test::write_workbook(workbook, {{"商品列表", cells, {{1, 12.0}, {3, 40.0}}},
                                             {"第二页", {{2, 2, site.url("/shop/photo.jpg")}}}});

        // Flushed before the child starts, since it writes to the same standard output and its
        // lines could otherwise come first.
        std::cout << "演示工作簿: " << workbook.string() << "\n本地图片服务器: " << site.url("/")
                  << "\n\n"
                  << std::flush;
        const fs::path results = out / "results";
        const int status = run_and_wait({demo_cli.string(), "--accept-disclaimer", "--height",
                                         "100", "--output", results.string(), workbook.string()});
        std::cout << "\n";
        if (status != 0) {
            std::cerr << "veltrano-cli 以状态 " << status << " 结束" << std::endl;
            return 1;
        }
        const fs::path job = pass_test::only_subfolder(results);
        for (const std::string& name : pass_test::file_names(job)) {
            if (name.find("_处理完成_") != std::string::npos) {
                std::cout << "结果工作簿: " << (job / name).string() << "\n";
            }
        }
        std::cout << "任务文件夹: " << job.string() << "\n示例图片: " << (out / "pictures").string()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "演示失败: " << e.what() << std::endl;
        return 1;
    }
}
