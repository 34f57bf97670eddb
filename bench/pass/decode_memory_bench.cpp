// Peak memory of the pass on pictures that unfold far beyond their download: eight RLE8 BMPs of
// 13376 x 13376 pixels that paint every pixel (1.4 MB each), and eight icons whose one entry is
// a 13000 x 13000 PNG of zeros (0.7 MB each), served from loopback. Each kind runs once with a
// single link (the one-cell figure) and with eight links at --jobs 8 and --jobs 32, each run in a
// child process of its own. Printed: time, peak resident set, its ratio to the one-cell figure,
// and the pictures placed. Goal: every run under 2 GiB, whatever the jobs.
//
//   pass_decode_memory_bench                       all runs
//   pass_decode_memory_bench --run WORKBOOK OUT N  one pass in this process (what the children run)
//   BENCH_LOG=1 pass_decode_memory_bench          the children's log on standard error too
#include <zlib.h>

#include <vips/vips8>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_support.h"
#include "processing/workbook_pass.h"

namespace fs = std::filesystem;

namespace {

constexpr long GOAL_KB = 2L << 20;  // 2 GiB

class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override {}
    void status(const processing::StatusReport&) override {}
};

int run_pass(const std::string& workbook, const std::string& out, int jobs) {
    if (VIPS_INIT("pass_decode_memory_bench")) return 1;
    QuietObserver observer;
    processing::WorkbookPass pass(observer);
    pass.set_limits(processing::PassLimits{.jobs = jobs});
    const processing::PassResult result = pass.process_xlsx(workbook, out, 100);
    std::printf("%d\n", result.processed_images);
    return 0;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_be(std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Every row painted by runs of 255 pixels of palette entry 1.
std::string rle8_bmp(std::uint32_t side) {
    std::string row;
    for (std::uint32_t left = side; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(255, left);
        row += static_cast<char>(n);
        row += '\1';
        left -= n;
    }
    row += std::string("\0\0", 2);
    std::string pixels;
    pixels.reserve(row.size() * side + 2);
    for (std::uint32_t y = 0; y < side; ++y) pixels += row;
    pixels += std::string("\0\1", 2);
    std::string palette(256 * 4, '\0');
    palette[4] = '\x20';
    palette[5] = '\x80';
    palette[6] = '\xFF';
    const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
    std::string bmp = "BM";
    put_le(bmp, offset + static_cast<std::uint32_t>(pixels.size()), 4);
    put_le(bmp, 0, 4);
    put_le(bmp, offset, 4);
    put_le(bmp, 40, 4);
    put_le(bmp, side, 4);
    put_le(bmp, side, 4);
    put_le(bmp, 1, 2);
    put_le(bmp, 8, 2);
    put_le(bmp, 1, 4);  // RLE8
    put_le(bmp, static_cast<std::uint32_t>(pixels.size()), 4);
    put_le(bmp, 2835, 4);
    put_le(bmp, 2835, 4);
    put_le(bmp, 256, 4);
    put_le(bmp, 0, 4);
    return bmp + palette + pixels;
}

std::string png_chunk(const char* type, const std::string& data) {
    std::string chunk;
    put_be(chunk, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    chunk += body;
    put_be(chunk, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return chunk;
}

// An icon whose one entry is an RGBA PNG of zeros.
std::string zero_png_icon(std::uint32_t side) {
    z_stream z{};
    deflateInit(&z, 9);
    const std::string row(1 + std::size_t{side} * 4, '\0');
    std::string idat;
    std::vector<unsigned char> buffer(1 << 16);
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string header;
    put_be(header, side);
    put_be(header, side);
    header += std::string("\x08\x06\0\0\0", 5);
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", header) +
                            png_chunk("IDAT", idat) + png_chunk("IEND", "");
    std::string ico("\0\0\1\0\1\0", 6);
    ico += std::string("\0\0\0\0", 4);
    put_le(ico, 1, 2);
    put_le(ico, 32, 2);
    put_le(ico, static_cast<std::uint32_t>(png.size()), 4);
    put_le(ico, 22, 4);
    return ico + png;
}

fs::path workbook_of(const fs::path& dir, const std::string& name, const std::string& link,
                     int links) {
    std::vector<pass_test::FixtureCell> cells;
    for (int i = 0; i < links; ++i)
        cells.push_back({static_cast<std::uint32_t>(i + 1), 1, link + "?n=" + std::to_string(i)});
    const fs::path path = dir / (name + ".xlsx");
    pass_test::write_workbook(path, {{"Sheet1", cells}});
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--run")
        return run_pass(argv[2], argv[3], std::stoi(argv[4]));

    pass_test::TempDir dir("veltrano-decode-memory-bench");
    pass_test::PictureSite site;
    struct Bomb {
        const char* name;
        const char* path;
        const char* type;
        std::string bytes;
    };
    const std::vector<Bomb> bombs = {
        {"RLE8 BMP 13376x13376", "/bomb.bmp", "image/bmp", rle8_bmp(13376)},
        {"ICO, PNG 13000x13000 of zeros", "/bomb.ico", "image/x-icon", zero_png_icon(13000)},
    };
    std::printf("%-32s %-12s %8s %12s %10s %7s\n", "picture", "run", "seconds", "peak MB",
                "x one cell", "placed");
    bool all_under = true;
    for (const Bomb& bomb : bombs) {
        site.add(bomb.path, {200, bomb.type, bomb.bytes});
        const fs::path one = workbook_of(dir.path(), "one", site.url(bomb.path), 1);
        const fs::path eight = workbook_of(dir.path(), "eight", site.url(bomb.path), 8);
        long one_kb = 0;
        struct Run {
            std::string label;
            const fs::path* workbook;
            int jobs;
        };
        for (const Run& r : {Run{"1 cell", &one, 1}, Run{"8, --jobs 8", &eight, 8},
                             Run{"8, --jobs 32", &eight, 32}}) {
            const fs::path out = dir.path() / ("out-" + std::to_string(r.jobs));
            bench::ChildOptions options;
            options.stderr_to_null = std::getenv("BENCH_LOG") == nullptr;  // the log
            const bench::ChildRun run =
                bench::run_child({bench::self_exe(), "--run", r.workbook->string(), out.string(),
                                  std::to_string(r.jobs)},
                                 options);
            if (one_kb == 0) one_kb = run.peak_kb;
            all_under = all_under && run.ok() && run.peak_kb < GOAL_KB;
            std::printf("%-32s %-12s %8.2f %12.1f %10.2f %7s%s\n", bomb.name, r.label.c_str(),
                        run.seconds, run.peak_kb / 1024.0,
                        static_cast<double>(run.peak_kb) / static_cast<double>(one_kb),
                        run.ok() ? run.out.substr(0, run.out.find('\n')).c_str() : "failed",
                        run.ok() ? "" : " (the run failed)");
            std::fflush(stdout);
            fs::remove_all(out);
        }
        std::printf("  (%s: %.1f MB downloaded per link)\n", bomb.name, bomb.bytes.size() / 1e6);
    }
    std::printf("goal: every run under 2 GiB peak, whatever the jobs: %s\n",
                all_under ? "met" : "NOT met");
    return all_under ? 0 : 1;
}
