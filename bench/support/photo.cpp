#include "photo.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace bench {

namespace {

vips::VImage photo_image(int width, int height, double sigma) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage base = xy[0] * (160.0 / width) + xy[1] * (90.0 / height);
    vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", sigma));
    vips::VImage img = (base + noise).bandjoin(base * 0.5 + noise).bandjoin(noise + 128);
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

constexpr int kBases = 8;
constexpr int kStep = 4;      // pixels between two cuts of one base
constexpr int kOffsets = 64;  // cuts across and down: kOffsets^2 per base

}  // namespace

std::string photo(int width, int height, double sigma, const char* suffix) {
    void* buffer = nullptr;
    size_t size = 0;
    photo_image(width, height, sigma).write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::vector<std::filesystem::path> distinct_photos(const std::filesystem::path& dir, int count,
                                                   int width, int height) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    std::vector<fs::path> paths;
    std::vector<int> missing;
    for (int i = 0; i < count; ++i) {
        paths.push_back(dir / ("photo-" + std::to_string(i) + ".jpg"));
        if (!fs::exists(paths.back())) {
            missing.push_back(i);
        }
    }
    if (missing.empty()) {
        return paths;
    }
    // Bases with their own noise and light, held decoded, each large enough for every cut.
    std::vector<vips::VImage> bases;
    for (int b = 0; b < kBases; ++b) {
        const int margin = kStep * kOffsets;
        bases.push_back((photo_image(width + margin, height + margin, 6 + b) * (0.8 + 0.05 * b))
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy_memory());
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t n; (n = next++) < missing.size();) {
            const int i = missing[n];
            const int cut = i / kBases % (kOffsets * kOffsets);
            const vips::VImage picture = bases[static_cast<std::size_t>(i % kBases)].crop(
                cut % kOffsets * kStep, cut / kOffsets * kStep, width, height);
            // Written under another name first: an interrupted run leaves no half file behind.
            fs::path part = paths[static_cast<std::size_t>(i)];
            part.replace_extension(".part.jpg");
            picture.write_to_file((part.string() + "[Q=85]").c_str(),
                                  vips::VImage::option()->set("strip", true));
            std::error_code ec;
            fs::rename(part, paths[static_cast<std::size_t>(i)], ec);
        }
    };
    std::vector<std::thread> threads;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 3);
    for (unsigned t = 0; t < workers; ++t) {
        threads.emplace_back(work);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return paths;
}

}  // namespace bench
