/*
 * Reads and writes whole files or pieces of them through owned stdio handles, turning failures
 * into exceptions that carry the path and the system's reason. The whole-file helpers are built on
 * the two file classes, so they share the same error reporting. A writer has to call close() to
 * learn whether its buffered bytes got out, because destruction reports nothing.
 */
#include "core/file_io.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace core {
namespace {

constexpr size_t write_buffer_size = size_t{1} << 18;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error,
                       const char* after = "") {
    throw std::runtime_error(what + " '" + path + "'" + after + ": " +
                             std::generic_category().message(error));
}

}  // namespace

File open_file(std::string_view path, const char* mode) {
    // Any mode that does not start with 'r' counts as writing, both for the open and for the error
    // text.
    const bool writing = mode[0] != 'r';
    std::FILE* file = open_shared(to_path(path), writing);
    if (file == nullptr) {
        fail("cannot open", std::string(path), errno, writing ? " for writing" : "");
    }
    return File(file);
}

InputFile::InputFile(std::string_view path) : path_(path), file_(open_file(path, "rb")) {}

std::uintmax_t InputFile::size() const {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(to_path(path_), ec);
    if (ec) {
        fail("cannot read the size of", path_, ec.value());
    }
    return size;
}

size_t InputFile::read(void* into, size_t n) {
    const size_t got = n > 0 ? std::fread(into, 1, n, file_.get()) : 0;
    // A short count alone may just mean the end of the file; the stream's error flag tells the two
    // apart.
    if (got < n && std::ferror(file_.get())) {
        fail("cannot read", path_, errno);
    }
    return got;
}

OutputFile::OutputFile(std::string_view path)
    : path_(path),
      buffer_(std::make_unique<char[]>(write_buffer_size)),
      file_(open_file(path, "wb")) {
    // The buffer has to be set before any other operation on the stream, and must stay alive until
    // the stream is closed.
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, write_buffer_size);
}

void OutputFile::write(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (!file_) {
        throw std::logic_error("write after close: '" + path_ + "'");
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        fail("cannot write", path_, errno);
    }
}

void OutputFile::close() {
    if (!file_) {
        return;
    }
    // Ownership is given up first, so a throw below cannot lead to a second fclose, and a repeated
    // close() finds nothing to do.
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0;
    // Saved at once, because fclose may overwrite errno before the flush failure is reported.
    const int flush_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed) {
        fail("cannot write", path_, flush_error);
    }
    if (!closed) {
        fail("cannot write", path_, errno);
    }
}

std::string read_file(std::string_view path) {
    InputFile in(path);
    std::string bytes;
    std::error_code ec;
    // The size only reserves memory. If it cannot be had, or the file changes meanwhile, the loop
    // below still reads until a read returns zero bytes.
    if (const auto size = std::filesystem::file_size(to_path(path), ec); !ec) {
        bytes.reserve(static_cast<size_t>(size));
    }
    char buffer[1 << 16];
    while (const size_t got = in.read(buffer, sizeof buffer)) {
        bytes.append(buffer, got);
    }
    return bytes;
}

std::string read_file_head(std::string_view path, size_t count) {
    InputFile in(path);
    std::string bytes(count, '\0');
    // Shrinks to what was read, so a file shorter than count leaves no trailing zero bytes.
    bytes.resize(in.read(bytes.data(), count));
    return bytes;
}

void write_file(std::string_view path, std::string_view bytes) {
    OutputFile out(path);
    out.write(bytes);
    // Closed explicitly so that a failed flush throws here instead of vanishing in the destructor.
    out.close();
}

}  // namespace core
