// The platform layer on Windows: every path reaches the system as UTF-16 through the wide-character
// calls, never through the ANSI code page, which cannot hold most Chinese names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace fs = std::filesystem;

namespace core {
namespace {

std::string quoted(const fs::path& path) { return "'" + to_utf8(path) + "'"; }

std::string wide_to_utf8(const wchar_t* text, int length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The system's reason for a failed call. The common ones read as on Linux, so a message names
// the same cause on both platforms; the rest in the system's own words.
std::string reason(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::generic_category().message(ENOENT);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::generic_category().message(EEXIST);
        case ERROR_ACCESS_DENIED:
            return std::generic_category().message(EACCES);
        case ERROR_FILENAME_EXCED_RANGE:
            return std::generic_category().message(ENAMETOOLONG);
        default:
            break;
    }
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = text ? wide_to_utf8(text, static_cast<int>(length)) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "system error " + std::to_string(error) : out;
}

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::runtime_error(reason(GetLastError()) + ": " + what);
}

void move(const fs::path& from, const fs::path& to, DWORD flags) {
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), flags))
        throw_last_error(quoted(from) + " -> " + quoted(to));
}

// Shared for reading, writing and deleting: a spreadsheet program keeps the workbook it shows
// open for writing, and a file we hold may still be renamed by another step.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE create_file(const fs::path& path, FileMode mode) {
    const bool read = mode == FileMode::Read;
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), read ? GENERIC_READ : GENERIC_WRITE, kShareAll,
                    nullptr, read ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error(quoted(path));
    return handle;
}

// A C runtime descriptor owning `handle`.
int descriptor_of(HANDLE handle, FileMode mode, const fs::path& path) {
    const int flags = _O_BINARY | (mode == FileMode::Read ? _O_RDONLY : _O_WRONLY);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        CloseHandle(handle);
        throw std::runtime_error(std::generic_category().message(EMFILE) + ": " + quoted(path));
    }
    return fd;
}

}  // namespace

std::string_view text_line_break() { return "\r\n"; }

fs::path system_path(const fs::path& path) {
    const std::wstring& native = path.native();
    // Below the classic limit (with room for a file name that a call appends) nothing changes.
    if (native.size() < 248 || !path.is_absolute() || native.starts_with(LR"(\\?\)")) return path;
    std::wstring text = path.lexically_normal().native();
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    if (text.starts_with(LR"(\\)")) return fs::path(LR"(\\?\UNC\)" + text.substr(2));
    return fs::path(LR"(\\?\)" + text);
}

fs::path executable_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A name that fills the buffer may have been cut: try again with more room.
        if (n < buffer.size()) {
            buffer.resize(n);
            fs::path exe(buffer);
            const std::wstring& text = exe.native();
            if (text.starts_with(LR"(\\?\UNC\)"))
                exe = fs::path(LR"(\\)" + text.substr(8));
            else if (text.starts_with(LR"(\\?\)"))
                exe = fs::path(text.substr(4));
            return exe.parent_path();
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back(wide_to_utf8(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    return out;
}

void use_utf8_console() {
    // The program writes UTF-8; without this the console would show it in its ANSI code page.
    // Each string reaches the C runtime in one call, so no character is split between writes.
    SetConsoleOutputCP(CP_UTF8);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    move(from, to, 0);
}

void rename_replace(const fs::path& from, const fs::path& to) {
    move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

File open_file(const fs::path& path, FileMode mode) {
    const int fd = descriptor_of(create_file(path, mode), mode, path);
    std::FILE* file = _fdopen(fd, mode == FileMode::Read ? "rb" : "wb");
    if (!file) {
        const int error = errno;
        _close(fd);
        throw std::runtime_error(std::generic_category().message(error) + ": " + quoted(path));
    }
    return File(file);
}

Descriptor::Descriptor(const fs::path& path)
    : fd_(descriptor_of(create_file(path, FileMode::Read), FileMode::Read, path)) {}

Descriptor::~Descriptor() { _close(fd_); }

}  // namespace core
