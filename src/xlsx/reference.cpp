// Cell references: column letters and "C5"-style coordinates.
#include "xlsx/format.h"
#include "xlsx/types.h"

namespace xlsx {

namespace {
using detail::MAX_COLUMN;
using detail::MAX_ROW;

[[noreturn]] void bad_reference(std::string_view reference) {
    throw Error("bad cell reference: \"" + std::string(reference) + "\"");
}
}  // namespace

std::string column_letter(std::uint32_t column) {
    if (column < 1 || column > MAX_COLUMN) {
        throw Error("column number out of range (1 to 16384): " + std::to_string(column));
    }
    std::string letters;
    while (column > 0) {
        // Letters run from 1 to 26 with no zero digit, so one is taken off before each division:
        // 28 gives 27 % 26 = 1, "B", then 27 / 26 = 1 gives "A", hence "AB". Without that, 26
        // would not come out as "Z".
        const std::uint32_t digit = (column - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + digit));
        column = (column - 1) / 26;
    }
    return letters;
}

std::uint32_t column_index(std::string_view letters) {
    // Three letters reach the last column, XFD = 24 * 676 + 6 * 26 + 4 = 16384, and the cap keeps
    // the sum below from overflowing.
    if (letters.empty() || letters.size() > 3) {
        throw Error("not a column name: \"" + std::string(letters) + "\"");
    }
    std::uint32_t column = 0;
    for (char c : letters) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c < 'A' || c > 'Z') {
            throw Error("not a column name: \"" + std::string(letters) + "\"");
        }
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    }
    if (column > MAX_COLUMN) {
        throw Error("not a column name: \"" + std::string(letters) + "\"");
    }
    return column;
}

// Returns the row first, then the column: "$C$5" gives {5, 3}. The "$" marks are skipped without
// being reported, and the whole text must be one cell, so "A1:B2" fails at the colon.
std::pair<std::uint32_t, std::uint32_t> parse_reference(std::string_view reference) {
    std::string_view ref = reference;
    std::size_t i = 0;
    if (i < ref.size() && ref[i] == '$') {
        ++i;
    }
    const std::size_t letters_begin = i;
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        ++i;
    }
    const std::size_t letters_end = i;
    if (letters_end == letters_begin || letters_end - letters_begin > 3) {
        bad_reference(reference);
    }
    if (i < ref.size() && ref[i] == '$') {
        ++i;
    }
    // The first digit must be 1 to 9, which rejects "C", "C0" and "C05".
    if (i >= ref.size() || ref[i] < '1' || ref[i] > '9') {
        bad_reference(reference);
    }
    std::uint64_t row = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') {
            bad_reference(reference);
        }
        row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        // Tested after each digit, so a long run of digits is refused before row can overflow.
        if (row > MAX_ROW) {
            bad_reference(reference);
        }
    }
    std::uint32_t column = 0;
    for (std::size_t k = letters_begin; k < letters_end; ++k) {
        char c = ref[k];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    }
    if (column > MAX_COLUMN) {
        bad_reference(reference);
    }
    return {static_cast<std::uint32_t>(row), column};
}

// Takes the row before the column, in the order parse_reference() returns them; column_letter()
// checks the column's range.
std::string make_reference(std::uint32_t row, std::uint32_t column) {
    if (row < 1 || row > MAX_ROW) {
        throw Error("row number out of range: " + std::to_string(row));
    }
    return column_letter(column) + std::to_string(row);
}

std::string Cell::coordinate() const { return make_reference(row, column); }

}  // namespace xlsx
