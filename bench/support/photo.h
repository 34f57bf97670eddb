#pragma once
// Photo-like pictures for the benchmarks: noise over a gradient, so they neither compress to
// nothing nor decode for free, and cost what real pictures cost to decode and re-encode.
#include <string>

namespace bench {

// The encoded bytes; `suffix` picks the format and its options as libvips reads them (".jpg",
// ".jpg[Q=85]", ".png").
std::string photo(int width, int height, double sigma, const char* suffix);

}  // namespace bench
