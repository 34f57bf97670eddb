#pragma once
// The display heights a run offers, in pixels: the window's choices and the command line's.
#include <array>
#include <string>

namespace processing {

inline constexpr std::array<int, 8> DISPLAY_HEIGHTS = {20, 30, 50, 100, 200, 300, 400, 500};
// The height chosen until the user picks another, and the pass's when it is given none.
inline constexpr int DEFAULT_DISPLAY_HEIGHT = 100;

// "20, 30, 50, 100, 200, 300, 400, 500"
inline std::string display_heights_text() {
    std::string text;
    for (const int height : DISPLAY_HEIGHTS) {
        text += (text.empty() ? "" : ", ") + std::to_string(height);
    }
    return text;
}

}  // namespace processing
