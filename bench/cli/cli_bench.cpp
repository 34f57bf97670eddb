// The whole pass through veltrano-cli, beside a Python script (openpyxl, requests, Pillow) that
// does the same work: load the workbook, visit every cell of the used range, fetch each picture
// link from a loopback server, re-encode it, place it at 100 px, save. The workbook: 100,000 rows
// x 10 columns, a link into the workbook every other row, 20 picture links. Each side runs in its
// own child process, whose own peak memory is measured; ours three times (median time), the
// script once.
//
//   cli_bench [rows]                  both sides, figures and ratios
//   cli_bench --generate rows pictures url path    only writes the workbook
#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_support.h"
#include "photo.h"
#include "workbooks.h"

namespace fs = std::filesystem;

namespace {

constexpr int OUR_RUNS = 3;

// The peer: what the pass does, written the way an openpyxl user would write it.
const char* const PEER_SCRIPT = R"PY(
import os, sys, time
import openpyxl, requests
from openpyxl.drawing.image import Image as SheetImage
from openpyxl.utils import get_column_letter
from PIL import Image

src, out_dir = sys.argv[1], sys.argv[2]
H, MAX_W, MAX_H, QUALITY = 100, 1920, 2600, 70
base = os.path.splitext(os.path.basename(src))[0]
stamp = time.strftime("%Y%m%d_%H%M%S")
job = os.path.join(out_dir, base + "_" + stamp)
originals, compressed = os.path.join(job, "原图"), os.path.join(job, "压缩后图片")
os.makedirs(originals, exist_ok=True)
os.makedirs(compressed, exist_ok=True)

wb = openpyxl.load_workbook(src)
placed = links = 0
for ws in wb.worksheets:
    widths = {}
    title = ws.title.replace(" ", "_")
    for row in ws.iter_rows(min_row=1, max_row=ws.max_row, max_col=ws.max_column):
        for cell in row:
            value, url = cell.value, None
            if isinstance(value, str) and value.startswith(("http://", "https://")):
                url = value
            elif cell.hyperlink is not None and cell.hyperlink.target and \
                    cell.hyperlink.target.startswith(("http://", "https://")):
                url = cell.hyperlink.target
            if url is None or url.count("http://") + url.count("https://") >= 2:
                continue
            links += 1
            path = url.split("?")[0].split("#")[0]
            ext = os.path.splitext(path.rsplit("/", 1)[-1])[1] or ".jpg"
            name = "%d_%d_%s%s" % (cell.row, cell.column, title, ext)
            original = os.path.join(originals, name)
            response = requests.get(url, timeout=(10, 30), stream=True)
            response.raise_for_status()
            with open(original, "wb") as f:
                for chunk in response.iter_content(65536):
                    f.write(chunk)
            picture = Image.open(original)
            picture.load()
            if picture.width > MAX_W or picture.height > MAX_H:
                picture.thumbnail((MAX_W, MAX_H), Image.LANCZOS)
            target = os.path.join(compressed, name)
            picture.convert("RGB").save(target, "JPEG", quality=QUALITY, optimize=True)
            image = SheetImage(target)
            new_width = int(image.width * (H / image.height))
            image.width, image.height = new_width, H
            ws.row_dimensions[cell.row].height = H * 0.75
            letter = get_column_letter(cell.column)
            needed = new_width / 7
            if needed > widths.get(letter, 0):
                widths[letter] = needed
                ws.column_dimensions[letter].width = needed
            ws.add_image(image, cell.coordinate)
            cell.value = ""
            placed += 1
    ws.sheet_view.topLeftCell = "A1"
    ws.sheet_view.selection[0].activeCell = "A1"
    ws.sheet_view.selection[0].sqref = "A1"
wb.active = 0
wb.save(os.path.join(job, base + "_处理完成_" + time.strftime("%Y%m%d_%H%M%S") + ".xlsx"))
print(placed, links)
)PY";

// The result workbook of the one job folder under `folder`.
fs::path result_of(const fs::path& folder) {
    for (const auto& job : fs::directory_iterator(folder)) {
        for (const auto& entry : fs::directory_iterator(job.path())) {
            if (entry.is_regular_file() && entry.path().extension() == ".xlsx") return entry.path();
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--generate") {
        bench::write_large_workbook(argv[4], static_cast<std::uint32_t>(std::stoul(argv[2])),
                                    argv[3]);
        return 0;
    }
    if (VIPS_INIT("cli_bench")) return 1;
    const std::uint32_t rows = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 100000;
    const std::string& python = bench::python_interpreter();
    if (python.empty()) {
        std::cerr << "no Python interpreter with openpyxl was found at configure time\n";
        return 1;
    }
    pass_test::TempDir dir("veltrano-cli-bench");
    pass_test::PictureSite site;
    site.add("/photo.jpg", {200, "image/jpeg", bench::photo(800, 600, 25, ".jpg[Q=85]")});

    const fs::path input = dir.path() / "bench.xlsx";
    std::printf("generating %u rows x %d columns, %u links into the workbook, %d picture links\n",
                rows, bench::LARGE_COLUMNS, (rows + 1) / 2, bench::LARGE_PICTURES);
    std::fflush(stdout);
    bench::run_checked({bench::self_exe(), "--generate", std::to_string(rows),
                        site.url("/photo.jpg"), input.string()});
    std::printf("workbook: %.1f MB\n", static_cast<double>(fs::file_size(input)) / 1e6);

    // A copy of the program, so that the acceptance it records lies beside the copy.
    const fs::path program = dir.path() / "veltrano-cli";
    fs::copy_file(VELTRANO_CLI, program);
    bench::ChildOptions quiet;
    quiet.stderr_to_null = true;
    bench::run_checked({program.string(), "--accept-disclaimer"}, quiet);

    const fs::path peer_out = dir.path() / "peer";
    fs::create_directories(peer_out);
    // Our run is short beside the machine's noise: three runs, the median time and the highest
    // peak count.
    std::vector<bench::ChildRun> runs;
    for (int i = 0; i < OUR_RUNS; ++i) {
        const fs::path ours_out = dir.path() / ("ours" + std::to_string(i));
        fs::create_directories(ours_out);
        std::fflush(stdout);
        runs.push_back(bench::run_checked(
            {program.string(), "--output", ours_out.string(), input.string()}, quiet));
        std::printf("veltrano-cli run %d: %6.2f s  peak %8.1f MB  result %.1f MB\n", i + 1,
                    runs.back().seconds, runs.back().peak_kb / 1024.0,
                    static_cast<double>(fs::file_size(result_of(ours_out))) / 1e6);
    }
    std::sort(runs.begin(), runs.end(), [](const bench::ChildRun& a, const bench::ChildRun& b) {
        return a.seconds < b.seconds;
    });
    bench::ChildRun ours = runs[runs.size() / 2];
    for (const auto& run : runs) ours.peak_kb = std::max(ours.peak_kb, run.peak_kb);
    std::printf("veltrano-cli: %8.2f s (median)  peak %8.1f MB (highest)\n", ours.seconds,
                ours.peak_kb / 1024.0);
    std::fflush(stdout);
    const fs::path script = dir.path() / "peer.py";
    std::ofstream(script) << PEER_SCRIPT;
    const bench::ChildRun peer =
        bench::run_checked({python, script.string(), input.string(), peer_out.string()});
    std::printf("openpyxl:     %8.2f s  peak %8.1f MB  result %.1f MB  (placed, links: %s)\n",
                peer.seconds, peer.peak_kb / 1024.0,
                static_cast<double>(fs::file_size(result_of(peer_out))) / 1e6,
                peer.out.substr(0, peer.out.find('\n')).c_str());
    std::printf("speed:  veltrano-cli is %.1fx faster (goal: at least 20x)\n",
                peer.seconds / ours.seconds);
    std::printf("memory: veltrano-cli uses %.3f of the script's peak, 1/%.1f (goal: at most 1/5)\n",
                static_cast<double>(ours.peak_kb) / static_cast<double>(peer.peak_kb),
                static_cast<double>(peer.peak_kb) / static_cast<double>(ours.peak_kb));
    return 0;
}
