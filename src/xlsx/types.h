#pragma once
// The layer's small value types and cell references, for every file of the layer and for its
// users: the failure, a cell as the walk hands it out, which picture formats are stored as they
// are.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/picture_format.h"

namespace xlsx {

// Every failure of the layer; what() is a clear text fit to be shown to a user.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A save that the file system refused; code() is the system's reason when it gave one (empty
// otherwise), so that callers can say what to do about it.
class SaveError : public Error {
  public:
    SaveError(const std::string& what, std::error_code code) : Error(what), code_(code) {}
    const std::error_code& code() const { return code_; }

  private:
    std::error_code code_;
};

// A workbook refused because it passes a limit no real workbook reaches (a zip bomb).
class RefusedError : public Error {
  public:
    using Error::Error;
};

// Where a picture goes: over its cell, in the sheet's drawing, or into the cell as its value, in
// Excel's form (a rich value, which Excel 365 shows) or in WPS's (a DISPIMG formula naming a cell
// picture, which WPS shows).
enum class Placement { Floating, Excel, Wps };

// How a picture added to a sheet is placed. A picture in its cell takes the place of the cell's
// value, type and formula; its style and hyperlink stay. `alt_text` is its alternative text.
struct PicturePlacement {
    Placement form = Placement::Floating;
    std::string alt_text;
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
