// The save of a workbook that gained many pictures, step by step, as the pass leaves it (a row
// height, the column's width and a picture per link cell, the cell's text cleared):
//
//   scale:      floating pictures, each its own media part of about 92 KB, at 1,000 / 4,000 /
//               8,000 / 16,000 pictures: the save's stages, and how the time grows (goal: 16,000
//               at most 2.2 x the 8,000 figure, and at most 10 s);
//   same size:  6,000 distinct pictures of exactly the same byte size, in each form: the save's
//               time and peak memory, and the in-cell forms' ratios to floating;
//   big:        120 distinct pictures of 4.3 MB, all the same size, in each form: peak memory;
//   repeated:   16,000 cells showing 100 distinct pictures, floating: the package holds each once.
//
// Every save runs in a child process of its own, so that its peak memory is its own.
//
//   xlsx_save_bench [--quick]                    every case (--quick: a tenth of the pictures)
//   xlsx_save_bench --scale-case DIR N           only writes the scale case of N pictures (for
//                                                profiling its save with --run)
//   xlsx_save_bench --run DIR FORM OUT           one save in this process (what the children run)
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t FIRST_ROW = 2;  // under a heading
constexpr std::uint32_t LINK_COLUMN = 2;

// A file that starts like a JPEG and is noise after that: distinct for each seed, incompressible
// like a real one, never decoded by the save.
void write_picture(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    const char head[] = {'\xFF', '\xD8', '\xFF', '\xE0', 0, 0x10, 'J', 'F', 'I', 'F', 0};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    bytes[size - 2] = '\xFF';
    bytes[size - 1] = '\xD9';
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// A case: the workbook, and a list of the picture file each link cell shows.
struct Case {
    fs::path dir;
    std::size_t cells = 0;
    std::uint64_t picture_bytes = 0;  // the distinct pictures' bytes
};

void write_workbook(const fs::path& path, std::size_t cells) {
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, "商品");
    worksheet_write_string(sheet, 0, 0, "名称", nullptr);
    worksheet_write_string(sheet, 0, 1, "图片", nullptr);
    for (std::size_t i = 0; i < cells; ++i) {
        const auto row = static_cast<lxw_row_t>(FIRST_ROW - 1 + i);
        worksheet_write_string(sheet, row, 0, ("商品 " + std::to_string(i + 1)).c_str(), nullptr);
        const std::string url = "https://shop.example.com/p/" + std::to_string(i + 1) + ".jpg";
        worksheet_write_string(sheet, row, 1, url.c_str(), nullptr);
    }
    if (workbook_close(book) != LXW_NO_ERROR) {
        std::cerr << "cannot write the benchmark workbook\n";
        std::exit(1);
    }
}

// `size_of(i)` gives the i-th distinct picture's size; cell i shows picture i % distinct.
template <class SizeOf>
Case make_case(const fs::path& dir, std::size_t cells, std::size_t distinct, SizeOf size_of) {
    fs::create_directories(dir / "pictures");
    Case c{dir, cells, 0};
    for (std::size_t i = 0; i < distinct; ++i) {
        const std::size_t size = size_of(i);
        write_picture(dir / "pictures" / (std::to_string(i) + ".jpg"), size, i + 1);
        c.picture_bytes += size;
    }
    std::ofstream list(dir / "cells.txt");
    for (std::size_t i = 0; i < cells; ++i) list << (i % distinct) << ".jpg\n";
    write_workbook(dir / "input.xlsx", cells);
    // Written back now, so that the save does not wait for the kernel to write these files too.
    ::sync();
    return c;
}

// The child: the edits of the pass, then the save with its stages.
int run_save(const fs::path& dir, const std::string& form, const fs::path& out) {
    xlsx::PicturePlacement placement;
    placement.form = form == "excel" ? xlsx::Placement::Excel
                     : form == "wps" ? xlsx::Placement::Wps
                                     : xlsx::Placement::Floating;
    auto book = xlsx::Workbook::load(dir / "input.xlsx");
    xlsx::Worksheet& sheet = book.sheet(0);
    std::ifstream list(dir / "cells.txt");
    std::string name;
    std::uint32_t row = FIRST_ROW;
    for (; std::getline(list, name); ++row) {
        sheet.set_row_height(row, 75);
        sheet.set_column_width(LINK_COLUMN, 19);
        sheet.add_picture_file(row, LINK_COLUMN, dir / "pictures" / name, core::PictureFormat::Jpeg,
                               133, 100, placement);
        if (placement.form == xlsx::Placement::Floating) sheet.set_cell_text(row, LINK_COLUMN, "");
    }
    sheet.set_view("A1", "A1", "A1");
    std::vector<xlsx::SaveStage> stages;
    const auto start = std::chrono::steady_clock::now();
    book.save(out, &stages);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    for (const auto& stage : stages)
        std::printf("STAGE %s %.4f\n", stage.name.c_str(), stage.seconds);
    std::printf("SAVE %.4f\nSIZE %ju\n", seconds.count(),
                static_cast<std::uintmax_t>(fs::file_size(out)));
    return 0;
}

struct Result {
    std::vector<std::pair<std::string, double>> stages;
    double save = 0;
    double size_mb = 0;
    double peak_mb = 0;
};

Result run(const Case& c, const std::string& form) {
    const fs::path out = c.dir / ("out-" + form + ".xlsx");
    fs::remove(out);
    const bench::ChildRun child =
        bench::run_child({bench::self_exe(), "--run", c.dir.string(), form, out.string()});
    if (!child.ok()) {
        std::cerr << "the save of " << c.cells << " pictures (" << form << ") failed\n";
        std::exit(1);
    }
    fs::remove(out);
    ::sync();
    Result result;
    result.peak_mb = child.peak_kb / 1024.0;
    std::size_t at = 0;
    while (at < child.out.size()) {
        const std::size_t end = child.out.find('\n', at);
        const std::string line = child.out.substr(at, end - at);
        at = end == std::string::npos ? child.out.size() : end + 1;
        char key[32], name[64];
        double value = 0;
        if (std::sscanf(line.c_str(), "STAGE %63s %lf", name, &value) == 2) {
            result.stages.emplace_back(name, value);
        } else if (std::sscanf(line.c_str(), "%31s %lf", key, &value) == 2) {
            if (std::string(key) == "SAVE") result.save = value;
            if (std::string(key) == "SIZE") result.size_mb = value / 1e6;
        }
    }
    return result;
}

void print_stages(const Result& r) {
    std::printf("   ");
    for (const auto& [name, seconds] : r.stages) std::printf(" %s %.2f", name.c_str(), seconds);
    std::printf("\n");
}

// Sizes repeat (the distinct sizes are fewer than the pictures), contents do not.
std::size_t scale_size(std::size_t i) { return std::size_t{92 * 1024} - 4096 + (i * 7919) % 8192; }

void scale(const fs::path& scratch, std::size_t divisor) {
    std::printf("scale: floating, distinct pictures of about 92 KB\n");
    std::map<std::size_t, double> seconds;
    for (const std::size_t full : {1000, 4000, 8000, 16000}) {
        const std::size_t n = full / divisor;
        const Case c = make_case(scratch / ("scale-" + std::to_string(n)), n, n, scale_size);
        const Result r = run(c, "floating");
        seconds[n] = r.save;
        std::printf(
            "  %6zu pictures: save %6.2f s, %7.1f MB written, peak %6.1f MB, %.3f ms per picture\n",
            n, r.save, r.size_mb, r.peak_mb, 1000 * r.save / static_cast<double>(n));
        print_stages(r);
        std::fflush(stdout);
        fs::remove_all(c.dir);
    }
    const double last = seconds.rbegin()->second;
    const double before = std::next(seconds.rbegin())->second;
    std::printf(
        "  growth: %zu over %zu pictures: %.2f x (goal: at most 2.2 x); %zu pictures in %.2f s "
        "(goal: at most 10 s at 16,000)\n",
        seconds.rbegin()->first, std::next(seconds.rbegin())->first, last / before,
        seconds.rbegin()->first, last);
    std::printf("  per picture, %zu over %zu: %.2f\n", seconds.rbegin()->first,
                seconds.begin()->first,
                (last / static_cast<double>(seconds.rbegin()->first)) /
                    (seconds.begin()->second / static_cast<double>(seconds.begin()->first)));
}

void by_form(const char* title, const Case& c) {
    std::printf("%s\n", title);
    std::map<std::string, Result> results;
    for (const char* form : {"floating", "excel", "wps"}) {
        const Result r = run(c, form);
        results[form] = r;
        std::printf("  %-8s save %6.2f s, peak %7.1f MB, %7.1f MB written", form, r.save, r.peak_mb,
                    r.size_mb);
        if (std::string(form) != "floating") {
            const Result& f = results["floating"];
            std::printf("  (%.2f x floating's time, %.2f x its peak)", r.save / f.save,
                        r.peak_mb / f.peak_mb);
        }
        std::printf("\n");
        print_stages(r);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--run") {
        try {
            return run_save(argv[2], argv[3], argv[4]);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    if (argc == 4 && std::string(argv[1]) == "--scale-case") {
        const std::size_t n = std::stoul(argv[3]);
        make_case(argv[2], n, n, scale_size);
        return 0;
    }
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const std::size_t divisor = quick ? 10 : 1;
    const fs::path scratch =
        fs::temp_directory_path() / ("veltrano_save_bench_" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::printf("load average: %s\n", bench::load_average().c_str());

    scale(scratch, divisor);

    {
        const std::size_t n = 6000 / divisor;
        const Case c =
            make_case(scratch / "same-size", n, n, [](std::size_t) { return 92 * 1024; });
        by_form(("same size: " + std::to_string(n) + " distinct pictures of 92 KB each").c_str(),
                c);
        fs::remove_all(c.dir);
    }
    {
        const std::size_t n = 120 / divisor;
        const Case c = make_case(scratch / "big", n, n, [](std::size_t) { return 4300 * 1000; });
        by_form(("big: " + std::to_string(n) + " distinct pictures of 4.3 MB each").c_str(), c);
        fs::remove_all(c.dir);
    }
    {
        const std::size_t n = 16000 / divisor;
        const Case c = make_case(scratch / "repeated", n, 100,
                                 [](std::size_t i) { return std::size_t{92 * 1024} + i % 7; });
        const Result r = run(c, "floating");
        std::printf(
            "repeated: %zu cells showing 100 distinct pictures (%.1f MB of them), floating: "
            "save %.2f s, %.1f MB written (%.2f x the distinct pictures)\n",
            n, static_cast<double>(c.picture_bytes) / 1e6, r.save, r.size_mb,
            r.size_mb / (static_cast<double>(c.picture_bytes) / 1e6));
        print_stages(r);
        fs::remove_all(c.dir);
    }
    fs::remove_all(scratch);
    return 0;
}
