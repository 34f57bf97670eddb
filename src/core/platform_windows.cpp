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
#include <cwchar>

#include "core/platform.h"
#include "core/utf16.h"

namespace fs = std::filesystem;

namespace core {

std::wstring utf8_to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    }
    return out;
}

namespace {

// The system's failure as the errno value that names it, so messages read the same on both
// platforms. A file another program holds without sharing reads as "Permission denied".
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

// Shared for reading, writing and deleting: a spreadsheet program keeps the workbook it shows
// open for writing, and a file we hold may still be renamed by another step.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A C runtime descriptor owning a newly opened handle, or -1 with errno set.
int open_fd(const fs::path& path, bool write) {
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, kShareAll,
                    nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   _O_BINARY | (write ? _O_WRONLY : _O_RDONLY));
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

}  // namespace

std::string_view text_line_break() { return "\r\n"; }

fs::path system_path(const fs::path& path) {
    const std::wstring& native = path.native();
    // Below the classic limit, with room for a name that a call appends, nothing changes.
    if (native.size() < 248 || !path.is_absolute() || native.starts_with(LR"(\\?\)")) {
        return path;
    }
    std::wstring text = path.lexically_normal().native();
    for (wchar_t& c : text) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (text.starts_with(LR"(\\)")) {
        return fs::path(LR"(\\?\UNC\)" + text.substr(2));
    }
    return fs::path(LR"(\\?\)" + text);
}

fs::path executable_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A name that fills the buffer may have been cut: try again with more room.
        if (n < buffer.size()) {
            buffer.resize(n);
            if (buffer.starts_with(LR"(\\?\UNC\)")) {
                buffer = LR"(\\)" + buffer.substr(8);
            } else if (buffer.starts_with(LR"(\\?\)")) {
                buffer = buffer.substr(4);
            }
            return fs::path(buffer).parent_path();
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(wide_to_utf8(wide[i]));
    }
    LocalFree(wide);
    return out;
}

std::FILE* open_shared(const fs::path& path, bool write) {
    const int fd = open_fd(path, write);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, write ? "wb" : "rb");
    if (!file) {
        const int error = errno;
        _close(fd);
        errno = error;
    }
    return file;
}

int open_descriptor_shared(const fs::path& path) { return open_fd(path, false); }

void close_descriptor(int fd) { _close(fd); }

bool is_link(const fs::path& path) {
    // The entry itself (no wildcard, no trailing separator); its reparse tag says what kind of
    // reparse point it is: cloud placeholders (OneDrive) and the like are no links.
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileW(system_path(path).c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(found);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

int move_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), 0)) {
        return 0;
    }
    return errno_of(GetLastError());
}

}  // namespace core
