#pragma once
// Picture fixtures made in the tests with libvips (and libheif's AV1 encoder through it), and
// decoding of what the compressor wrote.
#include <vips/vips8>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace imaging_test {

// A fresh folder whose pictures lie in a subfolder with a Chinese name, as downloads do.
class TempFolder {
  public:
    TempFolder();
    // UTF-8 path of `name` inside the folder.
    std::string path(std::string_view name) const;

  private:
    test_support::TempDir dir_{"veltrano-imaging"};
};

// A picture of one colour (1 to 4 values: grey, grey+alpha, RGB, RGBA), 8 bits per channel.
vips::VImage solid(int width, int height, const std::vector<double>& colour);
// A picture with detail everywhere (gradients plus noise), RGB.
vips::VImage textured(int width, int height);

std::string jpeg_bytes(const vips::VImage& image, int quality = 90, int orientation = 1);
std::string png_bytes(const vips::VImage& image, bool palette = false, int compression = 6);
std::string webp_bytes(const vips::VImage& image);
std::string gif_bytes(const vips::VImage& image);
std::string tiff_bytes(const vips::VImage& image);
std::string bmp_bytes(const vips::VImage& image);
std::string ico_bytes(const vips::VImage& image);
std::string avif_bytes(const vips::VImage& image);
// A PNG of `width` x `height` pixels claimed in its header, with the data of a tiny picture.
std::string png_claiming(std::uint32_t width, std::uint32_t height);

void write_bytes(const std::string& path, std::string_view bytes);
std::string read_bytes(const std::string& path);

struct Decoded {
    vips::VImage image;
    std::string loader;  // "jpegload_buffer", "pngload_buffer", ...
};
// Decodes a written file by content.
Decoded decode(const std::string& path);
// Pixel at (x, y) as values 0-255.
std::vector<double> pixel(const vips::VImage& image, int x, int y);

}  // namespace imaging_test
