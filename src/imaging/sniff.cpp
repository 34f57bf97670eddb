/*
 * Matches a picture file's extension to the format its leading bytes show, renaming it on disk
 * when they differ, so callers must continue with the returned path. An unrecognised file and a
 * caught exception both give the original path without a format, but only the exception is logged.
 */
#include <exception>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "core/rename.h"
#include "core/text.h"
#include "imaging/imaging.h"

namespace imaging {

SniffResult detect_image_type_and_fix_extension(const std::string& image_path) {
    try {
        const std::optional<core::PictureFormat> format =
            core::sniffed_format(core::read_file_head(image_path, core::SIGNATURE_BYTES));
        if (!format) {
            return {image_path, std::nullopt};
        }
        core::log_info("检测到图片格式: " + std::string(core::format_name(*format)));

        const std::string extension(core::format_extension(*format));
        // Only this side is lowercased, so the comparison relies on format_extension giving
        // lowercase.
        const std::string current = core::ascii_lower(core::extension_of(image_path));
        if (current == extension) {
            return {image_path, format};
        }

        const std::string new_path = core::replace_extension(image_path, extension);
        core::log_warning("文件扩展名不匹配实际格式，修正: " + current + " -> " + extension);
        // If this throws, the result carries no format even though one was recognised.
        core::rename_no_replace(image_path, new_path);
        core::log_info("已重命名文件: " + image_path + " -> " + new_path);
        return {new_path, format};
    } catch (const std::exception& e) {
        core::log_error(std::string("检测图片类型出错: ") + e.what());
    } catch (...) {
        core::log_error("检测图片类型出错: unknown error");
    }
    return {image_path, std::nullopt};
}

}  // namespace imaging
