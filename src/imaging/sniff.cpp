#include <exception>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "imaging/detail.h"
#include "imaging/files.h"
#include "imaging/imaging.h"

namespace imaging {
namespace detail {
namespace {

constexpr size_t kLeadingBytes = 16;

struct Row {
    const char* extension;
    const char* format;
};

// The table's rows, tested in order; the first match wins.
std::optional<Row> match_row(std::string_view b) {
    using namespace std::string_view_literals;
    if (core::starts_with(b, "\xFF\xD8\xFF"sv)) return Row{".jpg", "JPEG"};
    if (core::starts_with(b, "\x89PNG\r\n\x1A\n"sv)) return Row{".png", "PNG"};
    if (core::starts_with(b, "GIF87a"sv) || core::starts_with(b, "GIF89a"sv))
        return Row{".gif", "GIF"};
    if (core::starts_with(b, "RIFF"sv) && core::contains(b, "WEBP"sv)) return Row{".webp", "WEBP"};
    if ((core::starts_with(b, "\0\0\0"sv) && core::contains(b, "ftyp"sv) &&
         core::contains(b, "avif"sv)) ||
        core::contains(b, "ftypavif"sv))
        return Row{".avif", "AVIF"};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sniff_format(std::string_view leading) {
    const auto row = match_row(leading.substr(0, kLeadingBytes));
    if (!row) return std::nullopt;
    return std::string(row->format);
}

}  // namespace detail

SniffResult detect_image_type_and_fix_extension(const std::string& image_path) {
    try {
        const std::string leading = detail::read_leading_bytes(image_path, detail::kLeadingBytes);
        const auto row = detail::match_row(leading);
        if (!row) return {image_path, std::nullopt};
        core::log_info(std::string("检测到图片格式: ") + row->format);

        const std::string current = core::ascii_lower(core::extension_of(image_path));
        if (current == row->extension) return {image_path, std::string(row->format)};

        const std::string new_path = core::replace_extension(image_path, row->extension);
        core::log_warning("文件扩展名不匹配实际格式，修正: " + current + " -> " + row->extension);
        detail::rename_no_replace(image_path, new_path);
        core::log_info("已重命名文件: " + image_path + " -> " + new_path);
        return {new_path, std::string(row->format)};
    } catch (const std::exception& e) {
        core::log_error(std::string("检测图片类型出错: ") + e.what());
    } catch (...) {
        core::log_error("检测图片类型出错: unknown error");
    }
    return {image_path, std::nullopt};
}

}  // namespace imaging
