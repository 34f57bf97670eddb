// Pictures made to run up memory and time, compressed as the pass compresses them: a 233-byte SVG
// with a 13000 x 13000 canvas and one blurred rectangle, and eight interlaced 16-bit 13000 x 13000
// PNGs (RGBA) compressed side by side. Each runs in a child process; its peak resident set is set
// against the decode memory budget.
// Run: build/<dir>/bench/imaging/bomb_bench [svg|png]   (Linux: /proc, spawn)
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "imaging/imaging.h"

namespace {

namespace fs = std::filesystem;

const char* const kSvgBomb =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="13000" height="13000">)"
    R"(<filter id="b"><feGaussianBlur stdDeviation="50"/></filter>)"
    R"x(<rect width="13000" height="13000" fill="red" filter="url(#b)"/></svg>)x";

constexpr int kPngSide = 13000;
constexpr int kPngCount = 8;

// Compresses every input on a thread of its own; prints the seconds, the peak and successes.
int child_main(int argc, char** argv) {
    imaging::init();
    imaging::set_threads_per_picture(1);  // as the pass does with many jobs
    std::vector<std::thread> threads;
    std::vector<int> ok(size_t(argc), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 2; i < argc; ++i) {
        threads.emplace_back([&, i] {
            const std::string input = argv[i];
            ok[size_t(i)] = imaging::compress_image(input, input + ".out").success ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int successes = 0;
    for (int v : ok) successes += v;
    std::printf("%.2f %ld %d\n", seconds, bench::self_status_kb("VmHWM"), successes);
    return 0;
}

void report(const char* what, const std::vector<std::string>& inputs) {
    std::vector<std::string> args{bench::self_exe(), "--child"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    bench::ChildOptions options;
    options.stderr_to_null = true;
    const bench::ChildRun child = bench::run_child(args, options);
    double seconds = 0;
    long peak_kb = 0;
    int successes = 0;
    if (!child.ok() ||
        std::sscanf(child.out.c_str(), "%lf %ld %d", &seconds, &peak_kb, &successes) != 3) {
        std::printf("%-40s child failed (exit %d)\n", what, child.exit_status);
        return;
    }
    const double budget_mb = double(imaging::DECODE_MEMORY_BUDGET) / (1 << 20);
    std::printf(
        "%-40s %7.2f s  peak %7.1f MB  = %.2f x the %.0f MB decode budget  (%d of %zu "
        "compressed)\n",
        what, seconds, double(peak_kb) / 1024, double(peak_kb) / 1024 / budget_mb, budget_mb,
        successes, inputs.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return child_main(argc, argv);
    const std::string only = argc >= 2 ? argv[1] : "";
    imaging::init();
    const fs::path folder = fs::temp_directory_path() / "veltrano-bomb-bench";
    fs::create_directories(folder);
    std::printf("load average %s\n", bench::load_average().c_str());

    if (only.empty() || only == "svg") {
        const std::string svg = (folder / "bomb.svg").string();
        std::ofstream(svg, std::ios::binary) << kSvgBomb;
        std::printf("SVG: %zu bytes, %d x %d canvas, one blurred rectangle\n",
                    std::string(kSvgBomb).size(), 13000, 13000);
        report("SVG blur bomb, alone", {svg});
        report("SVG blur bomb, 8 side by side", std::vector<std::string>(8, svg));
    }
    if (only.empty() || only == "png") {
        const std::string png = (folder / "bomb-rgba.png").string();
        if (!fs::exists(png)) {
            // Black, so it stays small on disk; made once and kept.
            vips::VImage black =
                vips::VImage::black(kPngSide, kPngSide, vips::VImage::option()->set("bands", 4))
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
            black.pngsave(png.c_str(), vips::VImage::option()->set("interlace", true));
        }
        std::vector<std::string> inputs;
        for (int i = 0; i < kPngCount; ++i) {
            const std::string copy = (folder / ("bomb" + std::to_string(i) + ".png")).string();
            fs::copy_file(png, copy, fs::copy_options::overwrite_existing);
            inputs.push_back(copy);
        }
        std::printf("PNG: %ju bytes each, %d x %d, 16-bit RGBA, interlaced\n",
                    std::uintmax_t(fs::file_size(png)), kPngSide, kPngSide);
        report("1 interlaced 16-bit PNG", {inputs[0]});
        report("8 interlaced 16-bit PNGs side by side", inputs);
    }
    return 0;
}
