#pragma once
// Photo-like pictures for the benchmarks.
#include <string>

namespace bench {

// Noise over a gradient, so they neither compress to nothing nor decode for free, and cost what
// real pictures cost to decode and re-encode. The encoded bytes; `suffix` picks the format and
// its options as libvips reads them (".jpg", ".jpg[Q=85]", ".png").
std::string photo(int width, int height, double sigma, const char* suffix);

// A product shot as shops show them: an off-white studio background, a soft shadow, one shaded,
// textured product with a printed label and a highlight, and a little sensor noise; `seed` varies
// the product's shape, place, colours and texture. Encoded as `photo`.
std::string product_photo(int width, int height, unsigned seed, const char* suffix);

}  // namespace bench
