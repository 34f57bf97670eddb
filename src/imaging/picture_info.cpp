/*
 * Reads a picture's size and format, decodes it in full, or re-encodes it as PNG, opening the path
 * anew on each call. A std::runtime_error passes through as it is, and other standard exceptions
 * are turned into one.
 */
#include <stdexcept>

#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging {

using namespace detail;

PictureInfo read_picture_info(const std::string& path) {
    try {
        const PictureHeader header = read_picture_header(path);
        return {static_cast<int>(header.size.width), static_cast<int>(header.size.height),
                header.format};
    } catch (const std::runtime_error&) {
        // This handler must precede the std::exception one, which would also match and rewrap the
        // error.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

// libvips evaluates lazily, so opening alone leaves pixels undecoded; avg() pulls them all
// through, and its result is discarded.
void decode_whole(const std::string& path) {
    try {
        init();
        const Picture picture =
            open_picture(path, {.sequential = true, .draw_size = draw_at_stored_size({})});
        // Every band of every row read once, in order.
        (void)with_picture_threads(picture.image).avg();
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

std::string encode_as_png(const std::string& path) {
    try {
        init();
        const Picture picture = open_picture(path, {.sequential = true, .full_size = true});
        // Spreadsheet programs want plain 8-bit colour; alpha stays.
        return png_bytes(to_srgb8(picture.image), 6);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

}  // namespace imaging
