#include <stdexcept>

#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging {

using namespace detail;

PictureInfo read_picture_info(const std::string& path) {
    try {
        init();
        const auto bytes = std::make_shared<FileBytes>(path);
        if (classify_content(bytes->view()) == Content::Heif) {
            const HeifInfo info = read_heif_info(bytes->view());
            check_pixel_limit(info.width, info.height);
            return {info.width, info.height, info.format};
        }
        const Picture picture = open_picture(bytes, path);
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
        const auto bytes = std::make_shared<FileBytes>(path);
        const Picture picture = open_picture(bytes, path, {.sequential = true});
        // Spreadsheet programs want plain 8-bit colour; alpha stays.
        return save_png(to_srgb8(picture.image), 6, false, 8);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(error_text(e));
    }
}

}  // namespace imaging
