// Pictures stored for what the sheet shows: the whole pass through veltrano-cli with
// --resolution original, 150 and 96 on 200 product photos of 800 x 800 at the default height
// (100 px). Figures: the result workbook's size at each resolution and its ratio to original's
// (goals: 150 at most 1/10, 96 at most 1/20); time and CPU time, the median of five runs of each
// taken in turns (goal: 150 no slower than original, less CPU); the mean SSIM of each smaller
// picture against original's picture resized to its size with Lanczos 3 (goal: at least 0.95).
//
//   resolution_bench [runs] [jobs]        jobs as --jobs takes them, 8 by default
//   resolution_bench --samples folder     writes a few of the photos as PNG, to look at
#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pass_support.h"
#include "photo.h"
#include "workbooks.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// PHOTOS sets both the number of routes served and the count handed to write_link_workbook, and it
// is the divisor of the average size printed at the start.
constexpr int PHOTOS = 200;
constexpr int SIDE = 800;
constexpr const char* PHOTO_FORMAT = ".jpg[Q=85]";  // as shops serve them
// Each string is at once the value passed to --resolution, the start of an output folder's name
// and a map key. main also looks up "original", "150" and "96" as literals, so a change here has
// to be made there too: operator[] on the maps would quietly create an empty entry.
const std::vector<std::string> RESOLUTIONS = {"original", "150", "96"};

// Takes the first folder it meets, which is enough because each run writes into an output folder
// of its own. Having none ends the bench, so callers never get an empty path.
fs::path job_of(const fs::path& folder) {
    for (const auto& job : fs::directory_iterator(folder)) {
        if (job.is_directory()) return job.path();
    }
    std::cerr << "no job folder in " << folder << "\n";
    std::exit(1);
}

// Looks only at the top level of the job folder; the picture folders inside it fail the
// regular-file test and are not entered.
fs::path result_of(const fs::path& job) {
    for (const auto& entry : fs::directory_iterator(job)) {
        if (entry.is_regular_file() && entry.path().extension() == ".xlsx") return entry.path();
    }
    std::cerr << "no result workbook in " << job << "\n";
    std::exit(1);
}

// The cast to double comes before the weighting, so that fractions and the negative differences
// formed later survive. The weights add up to 1, which keeps white at 255: a pixel of (200, 100,
// 50) gives 59.8 + 58.7 + 5.7 = 124.2. Bands after the third play no part.
VImage luma(const VImage& image) {
    VImage rgb = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_DOUBLE);
    return rgb[0] * 0.299 + rgb[1] * 0.587 + rgb[2] * 0.114;
}

// Wang et al.'s SSIM on luma: Gaussian window of sigma 1.5, K1 0.01, K2 0.03, L 255.
double ssim(const VImage& a_in, const VImage& b_in) {
    const VImage a = luma(a_in);
    const VImage b = luma(b_in);
    // Gives the weighted mean around each pixel. min_ampl cuts the window off where the Gaussian
    // drops below 0.01: it is about 0.029 at 4 pixels and 0.004 at 5, so the window reaches 4
    // pixels each way. Float precision keeps the fractions that the subtractions below depend on.
    auto blur = [](const VImage& v) {
        return v.gaussblur(
            1.5, VImage::option()->set("min_ampl", 0.01)->set("precision", VIPS_PRECISION_FLOAT));
    };
    // These come to about 6.5 and 58.5. They keep the divisor above zero where both pictures are
    // black or flat.
    const double c1 = (0.01 * 255) * (0.01 * 255);
    const double c2 = (0.03 * 255) * (0.03 * 255);
    const VImage mu_a = blur(a), mu_b = blur(b);
    // Variance as the mean of the squares less the square of the mean, and covariance in the same
    // way. A window holding 10 and 20 in equal parts has mean 15 and mean square 250, so its
    // variance is 250 - 225 = 25.
    const VImage aa = blur(a * a) - mu_a * mu_a;
    const VImage bb = blur(b * b) - mu_b * mu_b;
    const VImage ab = blur(a * b) - mu_a * mu_b;
    // For two equal pictures the numerator and the divisor are the same, so the map is 1 at every
    // pixel. vips builds these steps as a pipeline, and the pixel work is done when avg() asks for
    // the result.
    const VImage map = ((mu_a * mu_b * 2 + c1) * (ab * 2 + c2)) /
                       ((mu_a * mu_a + mu_b * mu_b + c1) * (aa + bb + c2));
    return map.avg();
}

// `image` resized to exactly width x height with Lanczos 3.
VImage resized(const VImage& image, int width, int height) {
    // Width and height get scales of their own, because a stored size rounded to whole pixels need
    // not keep the exact proportions: 800x800 to 156x157 takes 0.195 across and 0.19625 down.
    VImage out = image.resize(static_cast<double>(width) / image.width(),
                              VImage::option()
                                  ->set("vscale", static_cast<double>(height) / image.height())
                                  ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // vips rounds the output size itself, while ssim multiplies the two pictures pixel by pixel
    // and needs equal sizes. A missing row or column is filled by repeating the edge, a surplus
    // one is cut off.
    if (out.width() != width || out.height() != height) {
        out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY))
                  .crop(0, 0, width, height);
    }
    return out;
}

// lowest_ssim starts at 1, the highest value SSIM can take, so that the first picture can only
// keep or lower it.
struct Compared {
    double mean_ssim = 0;
    double lowest_ssim = 1;
    int pictures = 0;
    std::string sizes;  // the stored sizes seen
};

// Each picture of `smaller` against original's picture of the same name, resized to its size.
Compared compare(const fs::path& original, const fs::path& smaller) {
    Compared result;
    std::map<std::string, int> sizes;
    double sum = 0;
    for (const auto& entry : fs::directory_iterator(smaller)) {
        const VImage ours = VImage::new_from_file(entry.path().c_str());
        // The pairing rests on the file name alone. A picture with no namesake under `original`
        // makes new_from_file throw.
        const VImage theirs = VImage::new_from_file((original / entry.path().filename()).c_str());
        // Original's picture is shrunk to the smaller one's size, not the other way round, so the
        // score leaves out the detail that any picture of that size would lose.
        const double value = ssim(ours, resized(theirs, ours.width(), ours.height()));
        sum += value;
        result.lowest_ssim = std::min(result.lowest_ssim, value);
        ++result.pictures;
        ++sizes[std::to_string(ours.width()) + "x" + std::to_string(ours.height())];
    }
    // With no pictures the mean is 0, which main reports as a missed goal.
    result.mean_ssim = result.pictures ? sum / result.pictures : 0;
    // Builds text such as "156x156 (198), 157x156 (2)". The map sorts sizes as text, so "100x100"
    // comes before "96x96".
    for (const auto& [size, count] : sizes) {
        result.sizes +=
            (result.sizes.empty() ? "" : ", ") + size + " (" + std::to_string(count) + ")";
    }
    return result;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
    return total;
}

// Works on a copy, so the caller's list stays in the order of the rounds, as the listing of single
// runs needs. An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3. The list
// must not be empty.
template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT("resolution_bench")) return 1;
    if (argc == 3 && std::string(argv[1]) == "--samples") {
        fs::create_directories(argv[2]);
        // Seeds 0 to 5 at the same side are the first six photos of the measured set, here as PNG
        // and so without JPEG loss.
        for (unsigned seed = 0; seed < 6; ++seed) {
            std::ofstream(fs::path(argv[2]) / ("product" + std::to_string(seed) + ".png"),
                          std::ios::binary)
                << bench::product_photo(SIDE, SIDE, seed, ".png");
        }
        return 0;
    }
    // atoi gives 0 for text that is no number; the floor of 1 makes sure that each median has a
    // value and that round 0 fills `jobs`.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string jobs_text = argc > 2 ? argv[2] : "8";

    pass_test::TempDir dir("veltrano-resolution-bench");
    pass_test::PictureSite site;
    std::vector<std::string> routes;
    std::uintmax_t served = 0;
    for (int i = 0; i < PHOTOS; ++i) {
        const std::string route = "/p" + std::to_string(i) + ".jpg";
        std::string bytes =
            bench::product_photo(SIDE, SIDE, static_cast<unsigned>(i), PHOTO_FORMAT);
        // The size has to be read before the bytes are moved into the route.
        served += bytes.size();
        site.add(route, {200, "image/jpeg", std::move(bytes)});
        routes.push_back(route);
    }
    const fs::path input = dir.path() / "商品.xlsx";
    bench::write_link_workbook(input, site, routes, PHOTOS);
    std::printf("%d product photos of %dx%d, %.1f KB each on average; display height 100\n", PHOTOS,
                SIDE, SIDE, static_cast<double>(served) / PHOTOS / 1024);

    const fs::path program = dir.path() / "veltrano-cli";
    fs::copy_file(VELTRANO_CLI, program);
    bench::ChildOptions quiet;
    quiet.stderr_to_null = true;
    // Done once ahead of the rounds, so that no timed run includes this step.
    bench::run_checked({program.string(), "--accept-disclaimer"}, quiet);

    std::map<std::string, std::vector<double>> seconds, cpu;
    std::map<std::string, fs::path> jobs;
    for (int round = 0; round < runs; ++round) {
        // In turns, each round starting with another resolution, so that the machine's drift
        // spreads over all of them.
        for (size_t k = 0; k < RESOLUTIONS.size(); ++k) {
            // Round 0 runs original, 150, 96; round 1 runs 150, 96, original; round 3 starts over
            // with original.
            const std::string& resolution =
                RESOLUTIONS[(k + static_cast<size_t>(round)) % RESOLUTIONS.size()];
            const fs::path out = dir.path() / (resolution + "_" + std::to_string(round));
            fs::create_directories(out);
            const bench::ChildRun run =
                bench::run_checked({program.string(), "--jobs", jobs_text, "--resolution",
                                    resolution, "--output", out.string(), input.string()},
                                   quiet);
            seconds[resolution].push_back(run.seconds);
            cpu[resolution].push_back(run.cpu_seconds);
            // Round 0's job folders stay on disk, since the sizes and the SSIM below are read from
            // them. Later rounds add only their times, and their output is deleted at once.
            if (round == 0) {
                jobs[resolution] = job_of(out);
            } else {
                fs::remove_all(out);
            }
        }
    }

    const auto original_size = static_cast<double>(fs::file_size(result_of(jobs["original"])));
    const double original_time = median(seconds["original"]);
    const double original_cpu = median(cpu["original"]);
    std::printf("\n%-9s %12s %10s %14s %9s %9s %9s %9s\n", "", "result", "ratio", "pictures",
                "time", "ratio", "CPU", "ratio");
    for (const std::string& resolution : RESOLUTIONS) {
        const fs::path& job = jobs[resolution];
        const auto size = static_cast<double>(fs::file_size(result_of(job)));
        const double time = median(seconds[resolution]);
        const double cpu_time = median(cpu[resolution]);
        // The size ratio is original over this one, the time ratios are this one over original. So
        // 60 MB against 4 MB prints 1/15.0, and 2.0 s against 2.5 s prints 0.80, meaning faster.
        std::printf("%-9s %9.2f MB   1/%-6.1f %11.2f MB %8.2fs %8.2f %8.2fs %8.2f\n",
                    resolution.c_str(), size / 1e6, original_size / size,
                    static_cast<double>(folder_bytes(job / "压缩后图片")) / 1e6, time,
                    time / original_time, cpu_time, cpu_time / original_cpu);
    }
    std::printf("(time and CPU time: median of %d runs of each, taken in turns)\n", runs);
    for (const std::string& resolution : RESOLUTIONS) {
        std::printf("  %-9s runs:", resolution.c_str());
        for (size_t i = 0; i < seconds[resolution].size(); ++i) {
            std::printf(" %.2fs/%.2fs", seconds[resolution][i], cpu[resolution][i]);
        }
        std::printf("  (time/CPU)\n");
    }
    std::printf("\n");

    const auto size_of = [&](const std::string& resolution) {
        return static_cast<double>(fs::file_size(result_of(jobs[resolution])));
    };
    // The factor says how many times smaller the result is, so higher is better. The test uses the
    // unrounded value: 9.96 prints as 1/10.0 and is still MISSED.
    std::printf("150 ppi result: 1/%.1f of original's (goal: at most 1/10) %s\n",
                original_size / size_of("150"),
                original_size / size_of("150") >= 10 ? "ok" : "MISSED");
    std::printf("96 ppi result:  1/%.1f of original's (goal: at most 1/20) %s\n",
                original_size / size_of("96"),
                original_size / size_of("96") >= 20 ? "ok" : "MISSED");
    std::printf("150 ppi time:   %.3f of original's (goal: at most 1) %s\n",
                median(seconds["150"]) / original_time,
                median(seconds["150"]) <= original_time ? "ok" : "MISSED");
    // Strictly below, unlike the time goal above, where a tie is enough.
    std::printf("150 ppi CPU:    %.3f of original's (goal: below 1) %s\n",
                median(cpu["150"]) / original_cpu,
                median(cpu["150"]) < original_cpu ? "ok" : "MISSED");
    for (const std::string resolution : {"150", "96"}) {
        const Compared c =
            compare(jobs["original"] / "压缩后图片", jobs[resolution] / "压缩后图片");
        std::printf(
            "%s ppi SSIM:  mean %.4f, lowest %.4f over %d pictures of %s (goal: mean at "
            "least 0.95) %s\n",
            resolution.c_str(), c.mean_ssim, c.lowest_ssim, c.pictures, c.sizes.c_str(),
            c.mean_ssim >= 0.95 ? "ok" : "MISSED");
    }
    std::printf("load average: %s\n", bench::load_average().c_str());
    // Missed goals show only in the printed text; the exit code does not report them.
    return 0;
}
