// compress_image beside Pillow doing the same work (decode, Lanczos to the same truncated size,
// the same encoder settings) on a 4000x3000 JPEG photo, a 2400x3200 RGBA PNG and a 3000x2000
// WebP with alpha. Each side runs in a child process, so its peak memory is its own; times are
// the medians of the runs, measured inside the child around the one call.
#include <unistd.h>

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imaging/imaging.h"

namespace {

namespace fs = std::filesystem;
using vips::VImage;

// What a child reports about its one call: the call's time and the child's peak resident set.
// The peak is VmHWM read inside the child rather than wait4's ru_maxrss: on Linux a child's
// ru_maxrss also counts the spawning parent's pages, while VmHWM starts afresh at exec.
struct Measured {
    double ms = 0;
    long peak_kb = 0;
};

Measured run_child(const std::vector<std::string>& args) {
    bench::ChildOptions options;
    options.stderr_to_null = true;
    const bench::ChildRun child = bench::run_child(args, options);
    if (!child.ok())
        throw std::runtime_error("child failed: " + args[0] + " " +
                                 (args.size() > 1 ? args[1] : ""));
    Measured run;
    if (std::sscanf(child.out.c_str(), "%lf %ld", &run.ms, &run.peak_kb) != 2)
        throw std::runtime_error("child said: " + child.out);
    return run;
}

int child_main(int argc, char** argv) {
    imaging::init();
    if (argc < 4) {  // start-up only: the baseline
        std::printf("0 %ld\n", bench::self_status_kb("VmHWM"));
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = imaging::compress_image(argv[2], argv[3]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %ld\n", ms, bench::self_status_kb("VmHWM"));
    return result.success ? 0 : 1;
}

// Natural-looking content: a fractal surface per channel (the 1/f spectrum of photographs),
// some hard-edged shapes and a little sensor noise.
VImage photo(int width, int height) {
    std::vector<VImage> channels;
    for (int c = 0; c < 3; ++c) {
        VImage surface = VImage::fractsurf(width, height, 2.4 + 0.1 * c);
        const double lo = surface.min(), hi = surface.max();
        channels.push_back((surface - lo) * (230.0 / (hi - lo)) + 12);
    }
    VImage rgb = VImage::bandjoin(channels);
    const VImage xy = VImage::xyz(width, height);
    const VImage dx = xy.extract_band(0) - width * 0.6, dy = xy.extract_band(1) - height * 0.4;
    const VImage disc = (dx * dx + dy * dy) < (height * 0.2) * (height * 0.2);
    rgb = disc.ifthenelse(rgb.new_from_image(std::vector<double>{200, 60, 40}), rgb);
    const VImage bar = (xy.extract_band(1) > height * 0.8) & (xy.extract_band(0) < width * 0.3);
    rgb = bar.ifthenelse(rgb * 0.4, rgb);
    rgb = rgb + VImage::gaussnoise(width, height, VImage::option()->set("sigma", 3.0));
    return rgb.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// Opaque in the middle, fading to transparent at the edges, with a transparent hole.
VImage with_alpha(const VImage& rgb) {
    const int width = rgb.width(), height = rgb.height();
    const VImage xy = VImage::xyz(width, height);
    const VImage dx = (xy.extract_band(0) - width / 2.0) / (width / 2.0);
    const VImage dy = (xy.extract_band(1) - height / 2.0) / (height / 2.0);
    VImage alpha = (1.3 - (dx * dx + dy * dy)) * 255;
    const VImage hole = (dx * dx + dy * dy) < 0.02;
    alpha = hole.ifthenelse(alpha.new_from_image(std::vector<double>{0}), alpha);
    return rgb.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

void save(const VImage& image, const std::string& path, VipsBlob* blob) {
    size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, length, file) != length)
        throw std::runtime_error("write " + path);
    std::fclose(file);
    vips_area_unref(VIPS_AREA(blob));
    (void)image;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return child_main(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string& python = bench::python_interpreter();
    if (python.empty()) {
        std::fprintf(stderr,
                     "no Python with Pillow was found at configure time (VELTRANO_PYTHON)\n");
        return 1;
    }
    imaging::init();

    const fs::path dir =
        fs::temp_directory_path() / ("veltrano-imaging-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    struct Input {
        const char* label;
        std::string path;
    };
    std::vector<Input> inputs = {{"JPEG 4000x3000 photo", (dir / "photo.jpg").string()},
                                 {"PNG 2400x3200 RGBA", (dir / "rgba.png").string()},
                                 {"WebP 3000x2000 alpha", (dir / "alpha.webp").string()}};
    std::printf("making the pictures...\n");
    {
        const VImage jpeg_source = photo(4000, 3000);
        save(jpeg_source, inputs[0].path,
             jpeg_source.jpegsave_buffer(VImage::option()->set("Q", 90)->set("strip", true)));
        const VImage png_source = with_alpha(photo(2400, 3200));
        save(png_source, inputs[1].path,
             png_source.pngsave_buffer(VImage::option()->set("compression", 6)));
        const VImage webp_source = with_alpha(photo(3000, 2000));
        save(webp_source, inputs[2].path,
             webp_source.webpsave_buffer(VImage::option()->set("Q", 85)));
    }

    const std::string self = bench::self_exe();
    const long our_base = run_child({self, "--child"}).peak_kb;
    const long py_base = run_child({python, PILLOW_PEER}).peak_kb;

    std::printf("\n%d runs each; time = median of the call itself, peak = child's peak RSS\n",
                runs);
    std::printf("start-up peak RSS: ours %.1f MB, Pillow %.1f MB (included below)\n\n",
                our_base / 1024.0, py_base / 1024.0);
    std::printf("%-22s %9s %9s %6s | %8s %9s %6s %7s | %9s %9s %6s\n", "input", "ours ms",
                "Pillow ms", "speed", "ours MB", "Pillow MB", "memory", "working", "ours KB",
                "Pillow KB", "size");
    bool goals = true;
    for (const Input& input : inputs) {
        const std::string ext = fs::path(input.path).extension().string();
        const std::string ours_out = (dir / "out" / ("ours" + ext)).string();
        const std::string py_out = (dir / "out" / ("pillow" + ext)).string();
        std::vector<double> ours_ms, py_ms;
        long ours_peak = 0, py_peak = 0;
        for (int r = 0; r < runs; ++r) {
            const Measured ours = run_child({self, "--child", input.path, ours_out});
            const Measured py = run_child({python, PILLOW_PEER, input.path, py_out});
            ours_ms.push_back(ours.ms);
            py_ms.push_back(py.ms);
            ours_peak = std::max(ours_peak, ours.peak_kb);
            py_peak = std::max(py_peak, py.peak_kb);
        }
        const double ours_size = static_cast<double>(fs::file_size(ours_out));
        const double py_size = static_cast<double>(fs::file_size(py_out));
        const double speed = median(py_ms) / median(ours_ms);
        const double memory = static_cast<double>(ours_peak) / py_peak;
        // Beyond each side's start-up (shared libraries, interpreter): what the picture costs.
        const double working = static_cast<double>(ours_peak - our_base) / (py_peak - py_base);
        const double size = ours_size / py_size;
        goals = goals && speed >= 3 && memory <= 1.0 / 3 && std::abs(size - 1) <= 0.10;
        std::printf("%-22s %9.1f %9.1f %5.2fx | %8.1f %9.1f %5.2fx %6.2fx | %9.1f %9.1f %5.3fx\n",
                    input.label, median(ours_ms), median(py_ms), speed, ours_peak / 1024.0,
                    py_peak / 1024.0, memory, working, ours_size / 1024, py_size / 1024, size);
    }
    std::printf(
        "\nspeed = Pillow time / ours (goal >= 3); memory = ours / Pillow peak RSS (goal <= 0.33), "
        "working = the same above each side's start-up peak; size = ours / Pillow (goal "
        "0.90-1.10): %s\n",
        goals ? "all goals met" : "some goal missed");
    if (std::getenv("VELTRANO_BENCH_KEEP"))
        std::printf("pictures kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
