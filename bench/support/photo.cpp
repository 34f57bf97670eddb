#include "photo.h"

#include <vips/vips8>

namespace bench {

std::string photo(int width, int height, double sigma, const char* suffix) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage base = xy[0] * (160.0 / width) + xy[1] * (90.0 / height);
    vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", sigma));
    vips::VImage img = (base + noise).bandjoin(base * 0.5 + noise).bandjoin(noise + 128);
    img = img.cast(VIPS_FORMAT_UCHAR)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

}  // namespace bench
