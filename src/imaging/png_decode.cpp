// Interlaced PNGs deeper than 8 bits, decoded by libpng straight to 8 bits per channel. libvips'
// loader holds an interlaced picture whole at its own depth: eight bytes a pixel for 16-bit RGBA,
// 1.35 GB for a 13000 x 13000 file of a megabyte, beyond what all decodes together may hold.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "imaging/detail.h"

namespace imaging::detail {
namespace {

struct Reading {
    core::InputFile* in = nullptr;
    char error[256] = "";
};

void on_error(png_structp png, png_const_charp message) {
    auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
    std::snprintf(reading->error, sizeof reading->error, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, size_t length) {
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    size_t got = 0;
    try {
        got = reading->in->read(data, length);
    } catch (const std::exception&) {
        got = 0;
    }
    if (got != length) {
        png_error(png, "the file ends early");
    }
}

struct Layout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int channels = 0;
};

// Nothing with a destructor lives between setjmp and the longjmp of libpng's errors.
bool read_layout(png_structp png, png_infop info, Layout* layout) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_expand(png);  // palettes and transparency chunks to colour and alpha, small greys up
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    layout->width = png_get_image_width(png, info);
    layout->height = png_get_image_height(png, info);
    layout->channels = png_get_channels(png, info);
    return true;
}

bool read_rows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

}  // namespace

vips::VImage decode_png_8bit(const std::string& path) {
    core::InputFile in(path);
    Reading reading;
    reading.in = &in;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::bad_alloc();
    }
    png_set_read_fn(png, &reading, on_read);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    Layout layout;
    VipsImage* out = nullptr;
    std::string error;
    if (!read_layout(png, info, &layout)) {
        error = reading.error;
    } else if (layout.channels < 1 || layout.channels > 4) {
        error = "unexpected channels";
    } else {
        try {
            check_pixel_limit(layout.width, layout.height);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (error.empty()) {
        out = vips_image_new_memory();
        vips_image_init_fields(
            out, int(layout.width), int(layout.height), layout.channels, VIPS_FORMAT_UCHAR,
            VIPS_CODING_NONE,
            layout.channels >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, 1.0, 1.0);
        if (vips_image_write_prepare(out)) {
            error = vips_error_buffer();
            vips_error_clear();
        }
    }
    std::vector<png_bytep> rows;
    if (error.empty() && out) {
        rows.resize(layout.height);
        for (png_uint_32 y = 0; y < layout.height; ++y) {
            rows[y] = VIPS_IMAGE_ADDR(out, 0, y);
        }
        if (!read_rows(png, info, rows.data())) {
            error = reading.error;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!error.empty()) {
        if (out) {
            g_object_unref(out);
        }
        throw std::runtime_error("PNG: " + error);
    }
    return vips::VImage(out);
}

}  // namespace imaging::detail
