#include <stdexcept>

#include "core/file_io.h"
#include "core/picture_format.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging {

using namespace detail;

PictureInfo read_picture_info(const std::string& path) {
    try {
        init();
        if (core::decodable_format(core::read_file_head(path, core::CONTENT_BYTES)) ==
            core::PictureFormat::Heif) {
            const FileBytes bytes(path);
            const HeifInfo info = read_heif_info(bytes.view());
            check_pixel_limit(info.width, info.height);
            return {info.width, info.height, info.format};
        }
        const Picture picture = open_picture(path);
        return {picture.image.width(), picture.image.height(), picture.format};
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

std::string encode_as_png(const std::string& path) {
    try {
        init();
        const Picture picture = open_picture(path, {.sequential = true});
        // Spreadsheet programs want plain 8-bit colour; alpha stays.
        return png_bytes(to_srgb8(picture.image), 6);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

}  // namespace imaging
