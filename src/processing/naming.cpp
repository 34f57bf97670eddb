#include "processing/naming.h"

#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"

namespace processing {

std::string underscored_title(std::string_view title) { return core::replace_all(title, " ", "_"); }

namespace {

std::string without_path_special(std::string_view text) {
    static constexpr std::string_view kPathSpecial = "/\\:*?\"<>|";
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || kPathSpecial.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

std::string file_name_part(std::string_view text) {
    if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
        return "_";
    }
    return without_path_special(text);
}

std::string link_extension(std::string_view url) {
    // A link's last segment holds no "/", but on Windows "\\" and ":" would still reach outside
    // the file name.
    const std::string ext = core::extension_of(core::last_path_segment(url));
    return ext.empty() ? std::string(".jpg") : without_path_special(ext);
}

std::string planned_stem(std::uint32_t row, std::uint32_t column, std::string_view sheet_name) {
    return std::to_string(row) + "_" + std::to_string(column) + "_" + file_name_part(sheet_name);
}

}  // namespace processing
