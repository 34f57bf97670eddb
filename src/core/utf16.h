#pragma once
// UTF-8 text to and from the UTF-16 that the Windows API takes and gives (its wchar_t strings).
// Defined for Windows only (platform_windows.cpp); invalid input becomes U+FFFD.
#include <string>
#include <string_view>

namespace core {

std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

}  // namespace core
