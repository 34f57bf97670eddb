/*
 * Builds synthetic pictures with libvips, either noise over a gradient or a drawn product scene.
 * The image expressions only describe a pipeline; pixels are computed when an encoder, a file
 * write or copy_memory asks for them. Both kinds end in srgb8, which brings the float bands back
 * to 8 bits, and photo and product_photo return the bytes that encoded makes. distinct_photos
 * instead renders a few bases into memory and lets worker threads cut its files from them.
 */
#include "photo.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace bench {

using vips::VImage;

namespace {

// libvips allocates the buffer and leaves it to the caller, so the bytes are copied into the
// string before g_free releases them.
std::string encoded(const VImage& image, const char* suffix) {
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// The cast clips to 0..255. Setting the interpretation only labels the three bands as sRGB; it
// converts no values.
VImage srgb8(const VImage& image) {
    return image.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage clamp01(const VImage& v) { return (v > 1.0).ifthenelse(1.0, (v < 0.0).ifthenelse(0.0, v)); }

// 0 outside, 1 inside, with a soft edge of `soft` (in units of the squared relative radius).
VImage soft_ellipse(const VImage& x, const VImage& y, double cx, double cy, double rx, double ry,
                    double soft) {
    // d is 1 on the outline, so the result falls to 0 there and the soft edge lies inside it. With
    // soft 0.6, d = 0.4 gives 1, d = 0.7 gives 0.5 and anything from d = 1 outwards gives 0.
    const VImage d = ((x - cx) / rx).pow(2) + ((y - cy) / ry).pow(2);
    return clamp01((1 - d) / soft);
}

VImage noise_photo(int width, int height, double sigma) {
    VImage xy = VImage::xyz(width, height);
    // The gradient runs from 0 at the top left to nearly 250 at the bottom right, whatever the
    // size. One noise image serves all three bands.
    VImage base = xy[0] * (160.0 / width) + xy[1] * (90.0 / height);
    VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", sigma));
    VImage img = (base + noise).bandjoin(base * 0.5 + noise).bandjoin(noise + 128);
    return srgb8(img);
}

// Together these allow 8 * 64 * 64 = 32768 different pictures; number 32768 would repeat number 0.
constexpr int kBases = 8;
constexpr int kStep = 4;      // pixels between two cuts of one base
constexpr int kOffsets = 64;  // cuts across and down: kOffsets^2 per base

}  // namespace

std::string photo(int width, int height, double sigma, const char* suffix) {
    return encoded(noise_photo(width, height, sigma), suffix);
}

std::vector<std::filesystem::path> distinct_photos(const std::filesystem::path& dir, int count,
                                                   int width, int height) {
    namespace fs = std::filesystem;
    // A file that exists is taken as it is, and its name holds only its number, so a folder has to
    // be kept to one width and height.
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
    std::vector<VImage> bases;
    for (int b = 0; b < kBases; ++b) {
        // The furthest cut starts at 63 * 4 = 252 pixels, within this margin of 256, so a crop
        // never leaves its base.
        const int margin = kStep * kOffsets;
        // The brightness runs from 0.8 to 1.15 over the bases. copy_memory renders each once;
        // without it every crop would compute the noise pipeline again.
        bases.push_back((noise_photo(width + margin, height + margin, 6 + b) * (0.8 + 0.05 * b))
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy_memory());
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic counter hands each index to one worker only. The vectors are complete before
        // the threads start and are only read here, so they need no lock.
        for (std::size_t n; (n = next++) < missing.size();) {
            const int i = missing[n];
            // Neighbouring numbers take different bases, and the cut moves on after each round of
            // 8. Photo 1000 takes base 0 and cut 125, which is column 61 and row 1, so its corner
            // is at (244, 4).
            const int cut = i / kBases % (kOffsets * kOffsets);
            const VImage picture = bases[static_cast<std::size_t>(i % kBases)].crop(
                cut % kOffsets * kStep, cut / kOffsets * kStep, width, height);
            // Written under another name first: an interrupted run leaves no half file behind.
            fs::path part = paths[static_cast<std::size_t>(i)];
            // The name still ends in .jpg, from which libvips picks the JPEG writer.
            part.replace_extension(".part.jpg");
            picture.write_to_file((part.string() + "[Q=85]").c_str(),
                                  VImage::option()->set("strip", true));
            std::error_code ec;
            fs::rename(part, paths[static_cast<std::size_t>(i)], ec);
        }
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0, and 2 / 3 is 0 as well; max keeps one worker, without
    // which no file would be made.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 3);
    for (unsigned t = 0; t < workers; ++t) {
        threads.emplace_back(work);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return paths;
}

std::string product_photo(int width, int height, unsigned seed, const char* suffix) {
    // Each draw advances this one generator, so adding or moving a draw changes the picture that a
    // given seed produces.
    std::mt19937 random(seed);
    auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    auto colour = [&] {
        return std::vector<double>{uniform(20, 200), uniform(20, 200), uniform(20, 200)};
    };
    const VImage xy = VImage::xyz(width, height).cast(VIPS_FORMAT_FLOAT);
    const VImage x = xy[0] / width;
    const VImage y = xy[1] / height;

    // Studio sweep: lighter at the top, a faint warm or cool tint.
    const double tint = uniform(-5, 5);
    // 252 at the top, falling to about 212 at the bottom.
    const VImage sweep = 252 - 40 * y.pow(2);
    VImage picture = (sweep + tint).bandjoin(sweep).bandjoin(sweep - tint);

    // Behind: a box with a printed face, lit from the left.
    const double bx = uniform(0.25, 0.4), by = uniform(0.4, 0.5);
    const double bw = uniform(0.12, 0.2), bh = uniform(0.25, 0.35);
    const VImage du = ((x - bx) / bw).abs(), dv = ((y - by) / bh).abs();
    // The larger of the two distances makes a rectangle, and the factor gives its left and right
    // edges a ramp of 3 pixels.
    const VImage box = clamp01((1 - (du > dv).ifthenelse(du, dv)) * (width * bw / 3));
    const VImage box_light = 0.75 + 0.3 * (1 - (x - bx + bw) / (2 * bw));
    // libvips takes the sine's angle in degrees, so 360 / 12 repeats every 12 pixels. Comparisons
    // give 0 or 255, hence the division by 255 to get a mask of 0 or 1.
    const VImage print = (((xy[0] * (360.0 / uniform(9, 15))).sin() > 0.6) &
                          ((xy[1] * (360.0 / uniform(20, 30))).sin() > 0.4) & (dv < 0.5))
                             .cast(VIPS_FORMAT_FLOAT) /
                         255;
    const VImage box_face = box_light * colour() * (1 - 0.6 * print) + print * 40;

    const double cx = uniform(0.5, 0.62), cy = uniform(0.45, 0.55);
    const double rx = uniform(0.18, 0.28), ry = uniform(0.26, 0.36);
    // The shadows on the floor beneath both, blurred.
    const VImage shadow =
        clamp01(soft_ellipse(x, y, cx + 0.02, cy + ry * 0.98, rx * 1.05, 0.045, 0.6) +
                soft_ellipse(x, y, bx + 0.02, by + bh * 1.0, bw * 1.2, 0.035, 0.6))
            .gaussblur(width / 70.0);
    picture = picture * (1 - 0.45 * shadow);
    picture = box_face * box + picture * (1 - box);

    // In front: a rounded product, its colour shaded from the top left, a woven texture, a
    // highlight and a printed label across its middle.
    const VImage body = soft_ellipse(x, y, cx, cy, rx, ry, 4.0 / (width * rx));
    // Brightest up and left of the centre, where 1.1 is clamped to 1.
    const VImage light = clamp01(1.1 - 0.35 * ((x - cx + rx * 0.4) / rx).pow(2) -
                                 0.35 * ((y - cy + ry * 0.4) / ry).pow(2));
    const double period = uniform(3.0, 7.0);
    const double angle = uniform(0, 90);
    const VImage weave =
        ((xy[0] * (360.0 / period)).sin() * (xy[1] * (360.0 / period) + angle).sin()) *
        uniform(5, 14);
    const VImage highlight =
        soft_ellipse(x, y, cx - rx * 0.35, cy - ry * 0.45, rx * 0.18, ry * 0.1, 1.0)
            .gaussblur(width / 80.0) *
        80;
    VImage product = light * colour() + weave + highlight;
    const double label_top = cy - ry * uniform(0.1, 0.25);
    const double label_bottom = cy + ry * uniform(0.15, 0.3);
    const VImage band =
        (y > label_top) & (y < label_bottom) & ((x - cx).abs() < rx * uniform(0.55, 0.75));
    const VImage strokes = (((xy[0] * (360.0 / uniform(5, 9))).sin() > 0.2) &
                            ((xy[1] * (360.0 / uniform(12, 18))).sin() > 0.1))
                               .cast(VIPS_FORMAT_FLOAT) /
                           255;
    // Strokes darken the paper by 150, from 238 to 88 in red; the product's light then shades
    // both.
    const VImage label = (strokes * -150 + std::vector<double>{238, 236, 230}) * light;
    product = band.ifthenelse(label, product);
    // Blending by body after the label is in place cuts the label off at the product's outline.
    picture = product * body + picture * (1 - body);

    const VImage noise =
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 2.0)->set("mean", 0.0));
    // Dividing by 255 lets clamp01 limit the noisy values before they are scaled back.
    return encoded(srgb8(clamp01((picture + noise) / 255) * 255), suffix);
}

}  // namespace bench
