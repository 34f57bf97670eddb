// veltrano-window-rects: where the visible top-level windows stand on the desktop it runs in,
// beside the desktop's work area (the screen less the task bar) and its DPI, one line each:
//
//   dpi 144
//   workarea 0 0 1920 1040
//   window 120 40 1800 1010 Veltrano v3.0
//
// (left top right bottom, frame included). scripts/windows-screenshots.sh checks with it that
// the window and the disclaimer lie within the work area at each scale.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
    wchar_t title[256] = {};
    if (!IsWindowVisible(window) || GetWindowTextW(window, title, 256) == 0) return TRUE;
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("window %ld %ld %ld %ld %s\n", r.left, r.top, r.right, r.bottom,
                utf8(title).c_str());
    return TRUE;
}

}  // namespace

int wmain() {
    SetProcessDPIAware();  // the desktop's own pixels, as the program (per-monitor aware) sees them
    HDC screen = GetDC(nullptr);
    std::printf("dpi %d\n", GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    std::printf("workarea %ld %ld %ld %ld\n", area.left, area.top, area.right, area.bottom);
    EnumWindows(print_window, 0);
    return 0;
}
