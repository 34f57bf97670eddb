#include <cerrno>
#include <cstring>
#include <system_error>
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

bool begins_with(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

bool holds(std::string_view bytes, std::string_view needle) {
    return bytes.find(needle) != std::string_view::npos;
}

// The table's rows, tested in order; the first match wins.
std::optional<Row> match_row(std::string_view b) {
    using namespace std::string_view_literals;
    if (begins_with(b, "\xFF\xD8\xFF"sv)) return Row{".jpg", "JPEG"};
    if (begins_with(b, "\x89PNG\r\n\x1A\n"sv)) return Row{".png", "PNG"};
    if (begins_with(b, "GIF87a"sv) || begins_with(b, "GIF89a"sv)) return Row{".gif", "GIF"};
    if (begins_with(b, "RIFF"sv) && holds(b, "WEBP"sv)) return Row{".webp", "WEBP"};
    if ((begins_with(b, "\0\0\0"sv) && holds(b, "ftyp"sv) && holds(b, "avif"sv)) ||
        holds(b, "ftypavif"sv))
        return Row{".avif", "AVIF"};
    return std::nullopt;
}

std::string read_leading(const std::string& path) {
    File file = open_file(path, "rb");
    char buffer[kLeadingBytes];
    const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    if (got < sizeof buffer && std::ferror(file.get()))
        throw std::runtime_error(std::generic_category().message(errno) + ": '" + path + "'");
    return std::string(buffer, got);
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
        const std::string leading = detail::read_leading(image_path);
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
