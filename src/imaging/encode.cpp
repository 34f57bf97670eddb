/*
 * Brings libvips pictures into 8-bit sRGB and encodes them as JPEG, PNG, GIF, TIFF or BMP. JPEG,
 * PNG and TIFF stream through save_to_file, while GIF and BMP are built whole in memory and then
 * written. The savers encode the image as they get it, so a caller that needs a given pixel layout
 * runs to_srgb8, flatten_onto_white or convert_to_rgb first.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "imaging/detail.h"

namespace imaging::detail {

using vips::VImage;

// The result has 3 or 4 bands: 1 becomes 3, 2 (grey and alpha) becomes 4, and 5 or more keep the
// first 4.
VImage to_srgb8(const VImage& image) {
    VImage out = image;
    // A picture libvips cannot convert keeps its numbers and is only tagged sRGB at the end.
    if (vips_colourspace_issupported(image.get_image()) &&
        image.interpretation() != VIPS_INTERPRETATION_sRGB) {
        out = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // The cast clips instead of scaling: 300 becomes 255.
    if (out.format() != VIPS_FORMAT_UCHAR) {
        out = out.cast(VIPS_FORMAT_UCHAR);
    }
    if (out.bands() < 3) {
        const bool alpha = out.bands() == 2;
        VImage grey = out.extract_band(0);
        VImage colour = VImage::bandjoin(std::vector<VImage>{grey, grey, grey});
        out = alpha ? colour.bandjoin(out.extract_band(1)) : colour;
    }
    if (out.bands() > 4) {
        out = out.extract_band(0, VImage::option()->set("n", 4));
    }
    return out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

namespace {

// Blob returned by a *_buffer saver, copied out and released.
std::string take_blob(VipsBlob* blob) {
    if (!blob) {
        throw std::runtime_error("encoder returned no data");
    }
    size_t length = 0;
    // The bytes belong to the blob, so they are copied before the unref.
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// Runs a *_target saver into the file at `path`: the encoded bytes stream to disk instead of
// piling up in memory. The descriptor is ours; libvips writes through its own duplicate.
void save_to_file(const VImage& image, const char* saver, Options options,
                  const std::string& path) {
    // Declared before the target, so it is destroyed after it and stays open during the whole
    // save.
    const core::File file = core::open_file(path, "wb");
    const vips::VTarget target = vips::VTarget::new_to_descriptor(fileno(file.get()));
    // The call frees the options itself, hence the release.
    image.call(saver, options.release()->set("in", image)->set("target", target));
}

Options png_options(int compression) {
    return own(VImage::option()
                   ->set("compression", compression)
                   ->set("strip", true)
                   // Adaptive row filters: smaller files, same pixels.
                   ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
}

void save_gif(const VImage& image, const std::string& path) {
    core::write_file(path, gif_bytes(image));
}

void save_tiff(const VImage& image, const std::string& path) {
    save_to_file(image, "tiffsave_target", own(VImage::option()->set("strip", true)), path);
}

void save_bmp(const VImage& image, const std::string& path) {
    core::write_file(path, bmp_bytes(image));
}

}  // namespace

bool has_alpha(const VImage& image) { return vips_image_hasalpha(image.get_image()) != 0; }

// Black at alpha 51 (one fifth) comes out as 204. A picture without alpha returns early.
VImage flatten_onto_white(const VImage& image) {
    VImage rgb = to_srgb8(image);
    if (!has_alpha(rgb)) {
        return rgb;
    }
    // Each channel becomes alpha * colour + (1 - alpha) * 255.
    VImage flat = rgb.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    return flat.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Drops alpha without blending: a fully transparent red pixel turns solid red here, but white in
// flatten_onto_white.
VImage convert_to_rgb(const VImage& image) {
    VImage rgb = to_srgb8(image);
    return rgb.bands() > 3 ? rgb.extract_band(0, VImage::option()->set("n", 3)) : rgb;
}

// JPEG has no alpha, and libvips would blend it onto black by default, so flatten beforehand.
void save_jpeg(const VImage& image, const std::string& path, int quality, bool optimize) {
    save_to_file(image, "jpegsave_target",
                 own(VImage::option()
                         ->set("Q", quality)
                         ->set("optimize_coding", optimize)
                         ->set("strip", true)),
                 path);
}

void save_png(const VImage& image, const std::string& path, int compression, bool palette,
              int palette_bits) {
    Options options = png_options(compression);
    if (palette) {
        // A palette source keeps its palette: at full quality without dithering, a picture of at
        // most 256 colours gets exactly its own colours (and their transparency) back.
        options->set("palette", true)->set("Q", 100)->set("dither", 0.0);
        // PNG palettes allow only these depths; with another value, such as 0, libvips chooses.
        if (palette_bits == 1 || palette_bits == 2 || palette_bits == 4 || palette_bits == 8) {
            options->set("bitdepth", palette_bits);
        }
    }
    save_to_file(image, "pngsave_target", std::move(options), path);
}

std::string png_bytes(const VImage& image, int compression) {
    return take_blob(image.pngsave_buffer(png_options(compression).release()));
}

// Matching is case-sensitive, so "gif" gives nullptr, as do JPEG and PNG, whose savers take extra
// settings. Test the result before calling it.
Writer writer_for(std::string_view format) {
    if (format == "GIF") {
        return save_gif;
    }
    if (format == "TIFF") {
        return save_tiff;
    }
    if (format == "BMP") {
        return save_bmp;
    }
    return nullptr;
}

}  // namespace imaging::detail
