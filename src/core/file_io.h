#pragma once
// Files as bytes at UTF-8 paths. Non-ASCII paths work on Windows too (the wide-character open).
// Every failure throws std::runtime_error naming what failed, the path and the system's reason:
// "cannot open 'a/b.jpg' for writing: Permission denied".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace core {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file in a binary stdio mode ("rb", "wb").
File open_file(std::string_view path, const char* mode);

// A file read from its start.
class InputFile {
  public:
    explicit InputFile(std::string_view path);

    // The size the file has now.
    std::uintmax_t size() const;
    // Reads up to n bytes into `into`; fewer only at the end of the file.
    size_t read(void* into, size_t n);

  private:
    std::string path_;
    File file_;
};

// A file written from empty: created, or emptied first. Writes are buffered in large pieces, so
// small chunks cost few system calls. close() reports what a late write or the flush found; a
// file dropped without close() is closed silently.
class OutputFile {
  public:
    explicit OutputFile(std::string_view path);

    void write(std::string_view bytes);
    void close();

  private:
    std::string path_;
    std::unique_ptr<char[]> buffer_;  // outlives file_, which is declared after it
    File file_;
};

// The whole file.
std::string read_file(std::string_view path);

// At most `count` bytes from the file's start.
std::string read_file_head(std::string_view path, size_t count);

// The file holds exactly `bytes` afterwards.
void write_file(std::string_view path, std::string_view bytes);

}  // namespace core
