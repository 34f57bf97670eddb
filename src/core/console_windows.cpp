/*
 * Sends text to an attached Windows console as UTF-16 and leaves files and pipes on the ordinary
 * byte route. Stream output gathers in a buffer until a newline, 4096 bytes or a flush, is cut at
 * a character boundary, converted and written. The direct route to standard error shares the cut
 * and the conversion but has its own lock and keeps nothing between calls.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "core/console.h"
#include "core/utf16.h"

namespace core {
namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// How many leading bytes of `text` end on a whole UTF-8 character (a character split between two
// writes waits for its rest).
size_t whole_characters(std::string_view text) {
    size_t end = text.size();
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for its lead
        }
        // The lead byte tells the full length. For 'a' E5 AD, the loop reaches E5 at back = 2, and
        // its length 3 exceeds 2, so end becomes 1 and both bytes wait. Three steps back are
        // enough, because a four-byte character whose lead lies further back is already whole.
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) {
            end = text.size() - back;
        }
        break;
    }
    return end;
}

void write_wide(HANDLE console, std::string_view text) {
    if (text.empty()) {
        return;
    }
    const std::wstring wide = utf8_to_wide(text);
    const wchar_t* at = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    // One call may take fewer units than offered, so the loop advances by what was written. A
    // failure or a count of zero ends it, which also rules out looping forever; the remaining text
    // is dropped.
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, at, left, &written, nullptr) || written == 0) {
            return;
        }
        at += written;
        left -= written;
    }
}

// A stream buffer that hands whole characters to the console at each flush.
class ConsoleBuffer final : public std::streambuf {
  public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            pending_ += static_cast<char>(c);
            if (c == '\n' || pending_.size() >= 4096) {
                flush_whole();
            }
        }
        // Even when c is eof the result must differ from eof, which the stream would read as a
        // failed write.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (pending_.size() >= 4096) {
            flush_whole();
        }
        return n;
    }
    int sync() override {
        flush_whole();
        return 0;
    }

  private:
    void flush_whole() {
        const size_t end = whole_characters(pending_);
        write_wide(console_, std::string_view(pending_).substr(0, end));
        // Only the written part goes; an unfinished character stays at the front for the next
        // write to complete.
        pending_.erase(0, end);
    }

    HANDLE console_;
    std::string pending_;
};

std::mutex g_error_mutex;

}  // namespace

void use_console_streams() {
    // Static, since the streams keep a bare pointer to the buffer after this function returns.
    static ConsoleBuffer out(GetStdHandle(STD_OUTPUT_HANDLE));
    static ConsoleBuffer err(GetStdHandle(STD_ERROR_HANDLE));
    if (is_console(GetStdHandle(STD_OUTPUT_HANDLE))) {
        // Empties the old buffer first, so that earlier text appears before anything sent through
        // the new one.
        std::cout.flush();
        std::cout.rdbuf(&out);
    }
    if (is_console(GetStdHandle(STD_ERROR_HANDLE))) {
        std::cerr.flush();
        std::cerr.rdbuf(&err);
    }
}

void write_standard_error(std::string_view text) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(handle)) {
        std::lock_guard lock(g_error_mutex);
        write_wide(handle, text.substr(0, whole_characters(text)));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace core
