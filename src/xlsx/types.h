#pragma once
// The layer's small value types and cell references, for every file of the layer and for its
// users: the failure, a cell as the walk hands it out, which picture formats are stored as they
// are.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/picture_format.h"

namespace xlsx {

// Every failure of the layer; what() is a clear text fit to be shown to a user.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class CellKind : std::uint8_t { Empty, Text, Number, Boolean, Error, Formula };

struct Hyperlink {
    std::string target;    // external target address; empty for a link into the workbook
    std::string location;  // location inside the workbook, if any
};

// A snapshot of one cell as stored in the loaded workbook.
struct Cell {
    std::uint32_t row = 0;     // 1-based
    std::uint32_t column = 0;  // 1-based
    CellKind kind = CellKind::Empty;
    // Text cells: the text (rich runs joined, phonetic runs left out). Formula cells: "=" and the
    // formula. Numbers, booleans and errors: their stored text ("3.5", "TRUE", "#N/A").
    std::string value;
    std::optional<Hyperlink> hyperlink;

    bool is_text() const { return kind == CellKind::Text; }
    std::string coordinate() const;  // "C5"
};

// Whether the workbook stores pictures of the format as they are (JPEG, PNG, GIF, BMP), so that
// spreadsheet programs show them; a picture of any other format must be converted first.
bool stores_as_is(core::PictureFormat format);

// "A" for 1, "AA" for 27, "XFD" for 16384. Throws Error outside 1..16384.
std::string column_letter(std::uint32_t column);
// 1 for "A"; throws Error for anything that is no column name.
std::uint32_t column_index(std::string_view letters);
// "C5" -> {5, 3}; throws Error for a bad reference.
std::pair<std::uint32_t, std::uint32_t> parse_reference(std::string_view reference);
std::string make_reference(std::uint32_t row, std::uint32_t column);

}  // namespace xlsx
