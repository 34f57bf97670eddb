// The sizes pictures are stored at, and the names of the resolutions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "imaging/imaging.h"

namespace imaging {
namespace {

// The size limit's arithmetic: ratio first, then product, then truncation toward zero.
Size fitted_size(Size picture) {
    const int w = picture.width;
    const int h = picture.height;
    if (w <= MAX_WIDTH && h <= MAX_HEIGHT) {
        return picture;
    }
    const double width_ratio = w > MAX_WIDTH ? static_cast<double>(MAX_WIDTH) / w : 1.0;
    const double height_ratio = h > MAX_HEIGHT ? static_cast<double>(MAX_HEIGHT) / h : 1.0;
    const double ratio = std::min(width_ratio, height_ratio);
    return {static_cast<int>(std::trunc(w * ratio)), static_cast<int>(std::trunc(h * ratio))};
}

// a x b / c rounded half up, in whole numbers (no rounding error for any picture size).
std::int64_t scaled(std::int64_t a, std::int64_t b, std::int64_t c) {
    return (2 * a * b + c) / (2 * c);
}

struct ResolutionTexts {
    Resolution resolution;
    std::string_view name;   // the command line's
    std::string_view label;  // the window's
};

constexpr ResolutionTexts kResolutionTexts[] = {
    {Resolution::Original, "original", "原始尺寸（最大 1920×2600，默认）"},
    {Resolution::Print, "220", "高清（220 ppi）"},
    {Resolution::Screen, "150", "网页（150 ppi）"},
    {Resolution::Email, "96", "电子邮件（96 ppi）"},
};

const ResolutionTexts& texts_of(Resolution resolution) {
    for (const ResolutionTexts& texts : kResolutionTexts) {
        if (texts.resolution == resolution) {
            return texts;
        }
    }
    return kResolutionTexts[0];
}

}  // namespace

Size stored_size(Size picture, const SizeTarget& target) {
    const Size fitted = fitted_size(picture);
    if (target.resolution == Resolution::Original || target.display_height <= 0) {
        return fitted;
    }
    const auto height =
        std::max<std::int64_t>(1, scaled(target.display_height, ppi(target.resolution), 96));
    if (fitted.height <= height || picture.height <= 0) {
        return {std::max(1, fitted.width), std::max(1, fitted.height)};
    }
    // In proportion to the picture itself, not to its fitted size, which was truncated.
    const std::int64_t width =
        std::min<std::int64_t>(scaled(picture.width, height, picture.height), fitted.width);
    return {static_cast<int>(std::max<std::int64_t>(1, width)), static_cast<int>(height)};
}

std::optional<Resolution> resolution_by_name(std::string_view name) {
    for (const ResolutionTexts& texts : kResolutionTexts) {
        if (texts.name == name) {
            return texts.resolution;
        }
    }
    return std::nullopt;
}

std::string_view resolution_name(Resolution resolution) { return texts_of(resolution).name; }

std::string_view resolution_label(Resolution resolution) { return texts_of(resolution).label; }

}  // namespace imaging
