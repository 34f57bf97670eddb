/*
 * Turns the text map of run parameters into typed settings. Each value is read on its own: a
 * missing key gives its default, and an unusable text throws std::invalid_argument quoting it, so
 * a caller gets complete settings or none. The number of jobs is not read from the map and keeps
 * its default.
 */
#include "processing/run_settings.h"

#include <stdexcept>

#include "processing/placement.h"

namespace processing {

RunSettings settings_from_params(const std::map<std::string, std::string>& params) {
    RunSettings settings;
    settings.img_height = img_height_from_params(params);
    settings.placement = placement_from_params(params);
    settings.resolution = resolution_from_params(params);
    return settings;
}

xlsx::Placement placement_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("placement");
    if (entry == params.end()) {
        return xlsx::Placement::Floating;
    }
    if (const auto placement = placement_by_name(entry->second)) {
        return *placement;
    }
    throw std::invalid_argument("无效的图片放置方式: '" + entry->second + "'");
}

imaging::Resolution resolution_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("resolution");
    if (entry == params.end()) {
        return imaging::Resolution::Original;
    }
    if (const auto resolution = imaging::resolution_by_name(entry->second)) {
        return *resolution;
    }
    throw std::invalid_argument("无效的图片分辨率: '" + entry->second + "'");
}

int img_height_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("img_height");
    if (entry == params.end()) {
        return DEFAULT_DISPLAY_HEIGHT;
    }
    const std::string& text = entry->second;
    // Decimal digits with optional blanks around them, as the window's texts are.
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t");
    // Blank-only text becomes empty here, since substr from npos would throw std::out_of_range;
    // the empty text is refused below.
    const std::string digits =
        begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    int value = 0;
    // Six digits at most keep value within 999999, so it cannot overflow; leading zeros count, so
    // "0000120" is refused.
    bool ok = !digits.empty() && digits.size() <= 6;
    for (const char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) {
            value = value * 10 + (c - '0');
        }
    }
    // Zero passes the digit test and is refused here; " 120 " builds up as 1, 12, 120.
    if (!ok || value <= 0) {
        throw std::invalid_argument("无效的图片高度: '" + text + "'");
    }
    return value;
}

}  // namespace processing
