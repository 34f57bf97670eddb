// Our GIF writer beside libvips' own (libimagequant + cgif, where libvips has it) on a busy
// 1920x1080 picture: median time of the runs, output size, and the ratio ours / libvips.
// Run: build/<dir>/bench/imaging/gif_write_bench [runs]
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace {

using vips::VImage;

VImage busy_picture(int width, int height) {
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy.extract_band(0), y = xy.extract_band(1);
    const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 20.0));
    return VImage::bandjoin(
               {x * (255.0 / width) + noise, y * (255.0 / height) + noise, ((x + y) % 256) + noise})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    imaging::init();
    const VImage picture = busy_picture(1920, 1080);

    const bool peer = vips_type_find("VipsOperation", "gifsave_buffer") != 0;
    // The two alternate, so neither inherits a warmer allocator or thread pool from the other
    // (libimagequant's first large run in a process is markedly slower than later ones).
    std::vector<double> ours, theirs;
    size_t ours_size = 0, peer_size = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        ours_size = imaging::detail::gif_bytes(picture).size();
        ours.push_back(elapsed_ms(start));
        if (!peer) continue;
        start = std::chrono::steady_clock::now();
        VipsBlob* blob = picture.gifsave_buffer();
        vips_blob_get(blob, &peer_size);
        vips_area_unref(VIPS_AREA(blob));
        theirs.push_back(elapsed_ms(start));
    }
    std::printf("ours     %8.1f ms  %9zu bytes  (median of %d)\n", median(ours), ours_size, runs);
    if (!peer) {
        std::printf("libvips  (no GIF writer in this libvips)\n");
        return 0;
    }
    std::printf("libvips  %8.1f ms  %9zu bytes\n", median(theirs), peer_size);
    std::printf("ratio ours/libvips: time %.2f, size %.3f\n", median(ours) / median(theirs),
                double(ours_size) / double(peer_size));
    return 0;
}
