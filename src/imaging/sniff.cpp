#include <exception>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/rename.h"
#include "core/text.h"
#include "imaging/detail.h"
#include "imaging/files.h"
#include "imaging/imaging.h"

namespace imaging {
namespace detail {
namespace {

constexpr size_t kLeadingBytes = 16;

struct KnownFormat {
    const char* extension;
    const char* format;
};

// The signatures, tested in order; the first match wins.
std::optional<KnownFormat> match_signature(std::string_view b) {
    using namespace std::string_view_literals;
    if (core::starts_with(b, "\xFF\xD8\xFF"sv)) return KnownFormat{".jpg", "JPEG"};
    if (core::starts_with(b, "\x89PNG\r\n\x1A\n"sv)) return KnownFormat{".png", "PNG"};
    if (core::starts_with(b, "GIF87a"sv) || core::starts_with(b, "GIF89a"sv))
        return KnownFormat{".gif", "GIF"};
    if (core::starts_with(b, "RIFF"sv) && core::contains(b, "WEBP"sv))
        return KnownFormat{".webp", "WEBP"};
    if ((core::starts_with(b, "\0\0\0"sv) && core::contains(b, "ftyp"sv) &&
         core::contains(b, "avif"sv)) ||
        core::contains(b, "ftypavif"sv))
        return KnownFormat{".avif", "AVIF"};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sniff_format(std::string_view leading) {
    const auto known = match_signature(leading.substr(0, kLeadingBytes));
    if (!known) return std::nullopt;
    return std::string(known->format);
}

}  // namespace detail

SniffResult detect_image_type_and_fix_extension(const std::string& image_path) {
    try {
        const std::string leading = core::read_file_head(image_path, detail::kLeadingBytes);
        const auto known = detail::match_signature(leading);
        if (!known) return {image_path, std::nullopt};
        core::log_info(std::string("检测到图片格式: ") + known->format);

        const std::string current = core::ascii_lower(core::extension_of(image_path));
        if (current == known->extension) return {image_path, std::string(known->format)};

        const std::string new_path = core::replace_extension(image_path, known->extension);
        core::log_warning("文件扩展名不匹配实际格式，修正: " + current + " -> " + known->extension);
        core::rename_no_replace(image_path, new_path);
        core::log_info("已重命名文件: " + image_path + " -> " + new_path);
        return {new_path, std::string(known->format)};
    } catch (const std::exception& e) {
        core::log_error(std::string("检测图片类型出错: ") + e.what());
    } catch (...) {
        core::log_error("检测图片类型出错: unknown error");
    }
    return {image_path, std::nullopt};
}

}  // namespace imaging
