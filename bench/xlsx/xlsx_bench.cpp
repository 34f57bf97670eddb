// Times the pass's use of a workbook (load, walk every cell, one edit per row, save) with our
// layer and with openpyxl, each in a child process so that its peak memory is its own.
//
//   xlsx_bench [rows]                  generates the workbook, runs both, prints figures and ratios
//   xlsx_bench --generate rows path    only writes the workbook
//   xlsx_bench --ours input output     only our side (for profiling)
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "xlsx/workbook.h"

namespace {

constexpr int COLUMNS = 10;
// With a link on every other row, a full sheet carries 25,000 links, well inside that limit.
constexpr std::uint32_t ROWS_PER_SHEET = 50000;  // a sheet holds at most 65,530 hyperlinks

// Fills the sheets with libxlsxwriter, whose rows and columns count from 0. A new sheet starts
// whenever the row index within the sheet returns to 0, so 100,000 rows make two sheets, and row
// 50,000 becomes the first row of "数据 2". The first pass through the loop has index 0 as well,
// which sets `sheet` before any cell is written.
void generate(const std::string& path, std::uint32_t rows) {
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* sheet = nullptr;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint32_t local = i % ROWS_PER_SHEET;
        if (local == 0)
            sheet = workbook_add_worksheet(
                book, ("数据 " + std::to_string(i / ROWS_PER_SHEET + 1)).c_str());
        for (int c = 0; c < COLUMNS; ++c) {
            // Odd rows have no link in column 0 and fall through to plain text. Columns 2, 5 and 8
            // take numbers, the rest text.
            if (c == 0 && i % 2 == 0) {
                const std::string url =
                    "https://example.com/pictures/" + std::to_string(i) + ".jpg";
                worksheet_write_url_opt(sheet, local, 0, url.c_str(), nullptr,
                                        ("图片 " + std::to_string(i)).c_str(), nullptr);
            } else if (c % 3 == 2) {
                worksheet_write_number(sheet, local, static_cast<lxw_col_t>(c), i * 0.5 + c,
                                       nullptr);
            } else {
                // The remainder limits these texts to 5,000 distinct values, so the shared string
                // table is reused heavily; row 1, column 3 gives "text 10". The link captions, by
                // contrast, differ on each linked row.
                const std::string text = "text " + std::to_string((i * 7 + c) % 5000);
                worksheet_write_string(sheet, local, static_cast<lxw_col_t>(c), text.c_str(),
                                       nullptr);
            }
        }
    }
    // libxlsxwriter assembles and writes the file only at close, so an output path that cannot be
    // written shows up here and not at workbook_new.
    if (workbook_close(book) != LXW_NO_ERROR) {
        std::cerr << "cannot write the benchmark workbook\n";
        std::exit(1);
    }
}

// The work, with our layer (runs in the child). Phase figures go to standard error.
int run_ours(const std::string& input, const std::string& output) {
    const auto start = std::chrono::steady_clock::now();
    // Both figures are cumulative: the time runs from the start of the load, and the peak is a
    // high-water mark that cannot fall. The cost of one phase is the difference between two lines.
    const auto phase = [&](const char* name) {
        std::fprintf(
            stderr, "  ours after %-5s %6.2f s, peak %6.1f MB\n", name,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            bench::self_maxrss_kb() / 1024.0);
    };
    auto book = xlsx::Workbook::load(input);
    phase("load");
    std::size_t cells = 0, links = 0;
    for (std::size_t s = 0; s < book.sheet_count(); ++s) {
        auto& sheet = book.sheet(s);
        // Rows count from 1 in this layer, so 0 matches no row and the first cell of the sheet
        // triggers an edit. One edit per row relies on the walk giving all cells of a row
        // together.
        std::uint32_t edited_row = 0;
        sheet.walk([&](const xlsx::Cell& cell) {
            ++cells;
            if (cell.hyperlink && !cell.hyperlink->target.empty()) ++links;
            if (cell.row != edited_row) {
                edited_row = cell.row;
                sheet.set_cell_text(cell.row, 2, "done " + std::to_string(cell.row));
            }
        });
        sheet.set_view("A1", "A1", "A1");
    }
    phase("walk");
    book.set_active_sheet(0);
    book.save(output);
    phase("save");
    // Same form as the script's last print, so the two sides' counts can be compared by eye.
    std::printf("%zu %zu\n", cells, links);
    return 0;
}

// Must do the same work as run_ours, or the ratios mean nothing: count cells and links with a
// non-empty target, write "done N" into column 2 of each row, reset the view, save. It visits the
// whole rectangle of each sheet, which the generator fills completely, so the default 100,000 rows
// give 1,000,000 cells and 50,000 links.
const char* const OPENPYXL_SCRIPT = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
cells = links = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(min_row=1, max_row=ws.max_row, max_col=ws.max_column):
        for cell in row:
            cells += 1
            if cell.hyperlink is not None and cell.hyperlink.target:
                links += 1
        ws.cell(row=row[0].row, column=2).value = "done %d" % row[0].row
    ws.sheet_view.topLeftCell = "A1"
    ws.sheet_view.selection[0].activeCell = "A1"
    ws.sheet_view.selection[0].sqref = "A1"
wb.active = 0
wb.save(sys.argv[2])
print(cells, links)
)PY";

// Each side runs in its own child, whose own peak bench::run_child measures; the workbook is
// generated in a child too. The run ends here if one fails.
bench::ChildRun run_child(const std::vector<std::string>& argv) {
    // The child's output loses its trailing newlines below so that it fits inside a printed line.
    bench::ChildRun run = bench::run_child(argv);
    if (!run.ok()) {
        std::cerr << argv[0] << " failed\n";
        std::exit(1);
    }
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run;
}

}  // namespace

// The program starts itself again for two of its three children, so the argument order of the
// hidden modes must match the run_child calls further down.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        generate(argv[3], static_cast<std::uint32_t>(std::stoul(argv[2])));
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--ours") {
        // An exception becomes exit status 1, which the parent's run_child reports as a failed
        // run.
        try {
            return run_ours(argv[2], argv[3]);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    const std::uint32_t rows = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 100000;
    // Checked before the scratch folder is made, so this exit leaves nothing behind.
    const std::string& python = bench::python_interpreter();
    if (python.empty()) {
        std::cerr << "no Python interpreter with openpyxl was found at configure time\n";
        return 1;
    }
    // The process id keeps simultaneous runs out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("veltrano_xlsx_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "input.xlsx").string();
    const std::string script = (dir / "peer.py").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(script) << OPENPYXL_SCRIPT;

    std::printf(
        "generating %u rows x %d columns (shared strings, a hyperlink every other row) ...\n", rows,
        COLUMNS);
    std::fflush(stdout);
    const std::string self = bench::self_exe();
    run_child({self, "--generate", std::to_string(rows), input});  // keeps this process small
    // Units of a million bytes here, while the peaks below are kilobytes divided by 1024.
    std::printf("workbook: %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(input)) / 1e6);

    std::fflush(stdout);
    // The two sides run one after the other, on the same input but with separate outputs.
    const bench::ChildRun ours = run_child({self, "--ours", input, (dir / "ours.xlsx").string()});
    std::printf("ours:     %8.2f s  peak %8.1f MB  (cells, links: %s)\n", ours.seconds,
                ours.peak_kb / 1024.0, ours.out.c_str());
    std::fflush(stdout);
    const bench::ChildRun peer =
        run_child({python, script, input, (dir / "openpyxl.xlsx").string()});
    std::printf("openpyxl: %8.2f s  peak %8.1f MB  (cells, links: %s)\n", peer.seconds,
                peer.peak_kb / 1024.0, peer.out.c_str());
    // The goals are printed, not enforced: the exit status is 0 whatever the ratios. Peaks of
    // 100,000 and 800,000 KB would print 0.125 and 1/8.0.
    std::printf("speed:  ours is %.1fx faster (goal: at least 20x)\n", peer.seconds / ours.seconds);
    std::printf("memory: ours uses %.3f of openpyxl's peak, 1/%.1f (goal: at most 1/5)\n",
                static_cast<double>(ours.peak_kb) / static_cast<double>(peer.peak_kb),
                static_cast<double>(peer.peak_kb) / static_cast<double>(ours.peak_kb));
    std::filesystem::remove_all(dir);
    return 0;
}
