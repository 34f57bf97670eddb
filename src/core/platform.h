#pragma once
// What differs between Linux and Windows, kept in one place: how a path reaches the system,
// where the program lives, what the command line and the console carry, how files are renamed
// and opened. Each platform has its own source file (platform_posix.cpp, platform_windows.cpp);
// the layers above call these and hold no platform branches of their own.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Line break of the text files written for people to read (the acceptance record): "\r\n" on
// Windows, "\n" elsewhere.
std::string_view text_line_break();

// The path in the form handed to the system. On Windows an absolute path too long for the classic
// 260-character limit gets the extended-length form (\\?\C:\... or \\?\UNC\server\share\...),
// which the wide-character calls accept whatever the system's long-path setting; elsewhere, and
// for short or relative paths, the path as it is.
std::filesystem::path system_path(const std::filesystem::path& path);

// Folder of the running executable, absolute; empty when the system cannot name it.
std::filesystem::path executable_folder();

// The command line's arguments as UTF-8. On Windows they are read from the UTF-16 command line
// (argv holds them in the ANSI code page, which loses every character outside it).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console show the UTF-8 the program writes (on Windows: the console's output code page).
void use_utf8_console();

// Errors below are std::runtime_error with the text "<the system's reason>: '<path>'" (for a move:
// "<reason>: '<from>' -> '<to>'").

// Moves `from` to `to`, failing when anything exists at `to`: the check and the move are one step
// of the file system, so no file that appears meanwhile is ever replaced.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` in one step, replacing a file already at `to` (the last step of an atomic
// save).
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode {
    Read,   // existing file, bytes
    Write,  // created or truncated, bytes
};

// Opens a file as bytes. Other programs may keep the file open meanwhile, also for writing (a
// spreadsheet program holds the workbook it shows open).
File open_file(const std::filesystem::path& path, FileMode mode);

// A read-only descriptor (for libraries that read from one), shared like open_file, closed at
// destruction.
class Descriptor {
  public:
    explicit Descriptor(const std::filesystem::path& path);
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace core
