#pragma once
// The workbook's shared strings, held compactly: their texts back to back in one buffer and
// where each ends, so the table costs its text and four bytes a string, not a string object each.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx::detail {

class SharedStrings {
  public:
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t index) const {
        const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(text_).substr(begin, ends_[index] - begin);
    }

    // Building: text is appended to the string being read, `finish` closes it.
    void reserve_text(std::size_t bytes) { text_.reserve(bytes); }
    void append(const char* text, std::size_t length) { text_.append(text, length); }
    void finish() { ends_.push_back(static_cast<std::uint32_t>(text_.size())); }

  private:
    std::string text_;
    // Offsets fit in 32 bits: no part inflates beyond MAX_ENTRY_SIZE.
    std::vector<std::uint32_t> ends_;
};

}  // namespace xlsx::detail
