#pragma once
// What differs between Linux and Windows, kept in one place: how a path reaches the system,
// where the program lives, what the command line carries (the console: core/console.h), how files
// are opened and renamed (core/file_io.h and core/rename.h are built on this). Each platform has
// its own source file (platform_posix.cpp, platform_windows.cpp); the layers above hold no platform
// branches.
#include <cstdio>
#include <filesystem>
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

// Opens a file as bytes, for reading (it must exist) or writing (created or emptied). Other
// programs may hold the file open meanwhile, also for writing: a spreadsheet program keeps the
// workbook it shows open. Returns null with errno set on failure.
std::FILE* open_shared(const std::filesystem::path& path, bool write);

// A read-only descriptor opened the same way; -1 with errno set on failure.
int open_descriptor_shared(const std::filesystem::path& path);
void close_descriptor(int fd);

// Whether the path itself is a link to elsewhere: a symbolic link, or on Windows also a junction
// (a mount point), whether or not its target exists. False when nothing is there.
bool is_link(const std::filesystem::path& path);

// Moves `from` to `to`, failing when anything exists at `to`, in one step of the file system.
// Returns 0, or the errno value of the failure.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace core
