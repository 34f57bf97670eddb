#pragma once
// Photo-like pictures for the benchmarks.
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Noise over a gradient, so they neither compress to nothing nor decode for free, and cost what
// real pictures cost to decode and re-encode. The encoded bytes; `suffix` picks the format and
// its options as libvips reads them (".jpg", ".jpg[Q=85]", ".png").
std::string photo(int width, int height, double sigma, const char* suffix);

// A product shot as shops show them: an off-white studio background, a soft shadow, one shaded,
// textured product with a printed label and a highlight, and a little sensor noise; `seed` varies
// the product's shape, place, colours and texture. Encoded as `photo`.
std::string product_photo(int width, int height, unsigned seed, const char* suffix);

// `count` JPEG files of width x height in `dir`, each a picture of its own (no two share their
// pixels): a few noisy base photos, each cut at an offset of its own. Made once, in parallel, and
// kept: a later call finds the files there and makes only those missing.
std::vector<std::filesystem::path> distinct_photos(const std::filesystem::path& dir, int count,
                                                   int width, int height);

}  // namespace bench
