/*
 * Turns a workbook's shared-strings part and its worksheets into compact in-memory records, by
 * streaming each part through expat rather than building a tree. The callbacks hold no globals:
 * each parse has a reader object, passed as user data, which counts element depth and remembers
 * which element's text is being collected. A worksheet goes from scan_sheet to scan_once, whose
 * handlers fill one SheetScan row by row and cell by cell, and then to settle, which sorts and
 * trims it. A shared text cell is kept as an index checked against the caller's string count, so
 * the shared strings have to be counted before a sheet is scanned.
 */
#include "xlsx/sheet_stream.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <tuple>

#include "core/text.h"
#include "xlsx/format.h"
#include "xlsx/prefetch_reader.h"
#include "xlsx/workbook.h"

namespace xlsx::detail {

namespace {

// The local part of an expat name ("uri local", or "local" alone), read in one pass.
std::string_view local_of(const char* name) {
    // The last separator is the one that counts, so whatever stands before it in the name is
    // dropped; a name without one is returned whole. The view points into expat's own buffer and
    // is good only during the callback.
    const char* separator = std::strrchr(name, NS_SEPARATOR);
    return separator ? std::string_view(separator + 1) : std::string_view(name);
}

// --- shared strings -------------------------------------------------------------------------

struct SharedStringsReader : ParserOwner {
    SharedStrings* strings = nullptr;
    std::uint64_t max_strings = 0;
    std::string part;
    // The root has depth 1. The start handler raises this first and the end handler lowers it
    // last, so both see the same number for one element and can match an end to its start by depth
    // alone.
    int depth = 0;
    // Depth of the open <si>, or -1 between items.
    int si_depth = -1;
    int phonetic_depth = -1;  // inside <rPh>: not part of the value
    bool in_text = false;
};

// Called both for a claimed count that is too high and for an actual one.
[[noreturn]] void too_many_strings(const SharedStringsReader& r) {
    throw RefusedError("the workbook is refused: its part " + r.part + " holds more than " +
                       std::to_string(r.max_strings) +
                       " shared strings, beyond any real workbook (zip bomb)");
}

void XMLCALL sst_start(void* data, const char* name, const char** attributes) {
    ExpatParser::guard(data, [&] {
        // User data is a void pointer made from a ParserOwner pointer, so it has to be cast back
        // to that type before going down to the reader.
        auto& r = *static_cast<SharedStringsReader*>(static_cast<ParserOwner*>(data));
        ++r.depth;
        const auto local = local_of(name);
        if (r.depth == 1 && local == "sst") {
            // A count beyond the limit is refused before anything is read; a part that claims
            // less and holds more is refused when it gets there.
            if (const char* count = find_attribute(attributes, "uniqueCount")) {
                std::uint64_t claimed = 0;
                const char* end = count + std::strlen(count);
                const auto [ptr, ec] = std::from_chars(count, end, claimed);
                // from_chars leaves `claimed` at 0 when the number overflows 64 bits, so that case
                // needs its own test. Text that is no number is ignored here, and the count made
                // while reading decides.
                if ((ec == std::errc() && claimed > r.max_strings) ||
                    ec == std::errc::result_out_of_range) {
                    too_many_strings(r);
                }
            }
        } else if (local == "si" && r.si_depth < 0) {
            r.si_depth = r.depth;
        } else if (r.si_depth >= 0 && local == "rPh" && r.phonetic_depth < 0) {
            // Only the outermost <rPh> sets the depth; until that one closes, a <t> does not turn
            // text collection on.
            r.phonetic_depth = r.depth;
        } else if (r.si_depth >= 0 && local == "t" && r.phonetic_depth < 0) {
            r.in_text = true;
        }
    });
}

void XMLCALL sst_end(void* data, const char* name) {
    ExpatParser::guard(data, [&] {
        auto& r = *static_cast<SharedStringsReader*>(static_cast<ParserOwner*>(data));
        const auto local = local_of(name);
        // Tested by depth, not by name, so an <si> nested inside an item does not end the outer
        // one.
        if (r.depth == r.si_depth) {
            // Checked before finish(), so the item that would go over the limit is refused instead
            // of being stored.
            if (r.strings->size() >= r.max_strings) {
                too_many_strings(r);
            }
            r.strings->finish();
            r.si_depth = -1;
        } else if (r.depth == r.phonetic_depth) {
            r.phonetic_depth = -1;
        } else if (local == "t") {
            r.in_text = false;
        }
        --r.depth;
    });
}

void XMLCALL sst_text(void* data, const char* text, int length) {
    auto& r = *static_cast<SharedStringsReader*>(static_cast<ParserOwner*>(data));
    // Expat may deliver one text in several pieces, and an item of formatted runs has several <t>
    // elements. Both are simply appended, and finish() in the end handler closes the joined
    // string.
    if (r.in_text) {
        r.strings->append(text, static_cast<std::size_t>(length));
    }
}

}  // namespace

SharedStrings read_shared_strings(const Package& package, std::size_t index,
                                  std::uint64_t max_strings) {
    SharedStrings strings;
    // The text cannot exceed the part: reserving the part's recorded size (when the limits allow
    // it) spares the copies of a growing buffer; pages never written are never touched.
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is only what the archive records, so it is held to the entry limit and, above
    // RATIO_FLOOR, to the compression ratio before memory is set aside for it. A compressed size
    // of 0 is taken as 1 to keep the division defined. Failing any test costs only the
    // reservation, not the read.
    if (zip_stat_index(package.archive(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        (st.valid & ZIP_STAT_COMP_SIZE) && st.size <= MAX_ENTRY_SIZE &&
        (st.size <= RATIO_FLOOR ||
         st.size / std::max<std::uint64_t>(st.comp_size, 1) <= MAX_RATIO)) {
        try {
            strings.reserve_text(static_cast<std::size_t>(st.size));
        } catch (const std::bad_alloc&) {
            // Grown as it comes instead.
        }
    }
    ExpatParser parser(package.name(index));
    SharedStringsReader reader;
    reader.strings = &strings;
    reader.max_strings = max_strings;
    reader.part = package.name(index);
    reader.parser = &parser;
    // The explicit cast matters: the handlers read this pointer back as a ParserOwner. The reader
    // is a local, so it has to stay in scope until stream_part returns.
    XML_SetUserData(parser.get(), static_cast<ParserOwner*>(&reader));
    XML_SetElementHandler(parser.get(), sst_start, sst_end);
    XML_SetCharacterDataHandler(parser.get(), sst_text);
    stream_part(package, index, parser);
    return strings;
}

// --- worksheets -----------------------------------------------------------------------------

namespace {

// The load's one pass over a worksheet: everything the walk and the save need, so neither has to
// parse the sheet again to find it.
struct SheetScanner : ParserOwner {
    explicit SheetScanner(std::string part) : expat(std::move(part)) {}

    ExpatParser expat;
    std::size_t shared_count = 0;
    SheetScan* scan = nullptr;
    bool collect_positions = false;  // for a sheet found out of order by an earlier pass
    // Once false it stays false for the rest of the pass, and the spans gathered so far are
    // dropped, so the list is either complete or empty.
    bool spans = true;               // row spans are recorded while they fit their fields

    int depth = 0;
    // Three states: -1 before sheetData, its depth while inside, -2 once it has ended. The two
    // negative values differ so that a second sheetData is not read as rows.
    int sheet_data_depth = -1;
    // Number of the current row; a row without an r attribute takes the next one.
    std::uint32_t row = 0;
    std::uint32_t last_column = 0;
    std::uint32_t last_row = 0;
    // Highest cell key met so far, not the latest, so every later cell is compared with the
    // furthest position reached.
    std::uint64_t last_key = 0;

    bool in_row = false;
    bool in_cell = false;
    // Taken from the cell's own reference when it has one, so it can differ from `row`.
    std::uint32_t cell_row = 0;
    std::uint32_t cell_column = 0;
    // The cell's t attribute: the ones the value depends on, the rest (numbers) as Other.
    enum class Type { Other, Shared, Inline, Boolean, Error, String } type = Type::Other;
    bool has_formula = false;
    // Kept apart from the text because a present but empty <v> is not the same as none: for a
    // shared string the first is an error, the second a cell without a value.
    bool has_value = false;
    bool has_inline = false;
    // Says which buffer character data goes to; None discards it, such as the white space between
    // elements.
    enum class Capture { None, Value, Formula, Inline } capture = Capture::None;
    int phonetic_depth = -1;
    std::string value_text;
    std::string formula_text;
    std::string inline_text;

    bool in_sheet_views = false;
    bool seen_first_view = false;
    bool in_hyperlinks = false;
    bool in_cols = false;
};

[[noreturn]] void damaged(const SheetScanner& s, const std::string& what) {
    throw Error("the workbook is damaged: " + what + " in " + s.expat.part());
}

std::uint32_t parse_row_number(const SheetScanner& s, const char* text) {
    std::uint32_t row = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, row);
    // The whole text has to be a number from 1 to MAX_ROW: an empty string, "0" and "12a" are all
    // refused, as from_chars would otherwise stop quietly after the 12.
    if (ec != std::errc() || ptr != end || row < 1 || row > MAX_ROW) {
        damaged(s, "bad row number \"" + std::string(text) + "\"");
    }
    return row;
}

void start_row(SheetScanner& s, const char** attributes) {
    const char* r = find_attribute(attributes, "r");
    s.row = r ? parse_row_number(s, r) : s.row + 1;
    // parse_row_number has checked an explicit number already; this catches an implied one, a row
    // without r that follows row MAX_ROW.
    if (s.row > MAX_ROW) {
        damaged(s, "a row beyond the last row");
    }
    // Cells without a reference count from column 1 again in each row.
    s.last_column = 0;
    s.in_row = true;
    // Equality counts too: a row number stored twice makes the sheet out of order just as a lower
    // one does.
    if (s.row <= s.last_row) {
        s.scan->in_order = false;
    }
    s.last_row = s.row;
    if (s.collect_positions) {
        s.scan->stored_rows.push_back(s.row);
    }
    if (s.spans) {
        const XML_Index begin = XML_GetCurrentByteIndex(s.expat.get());
        const int count = XML_GetCurrentByteCount(s.expat.get());
        // Offsets are kept in 32 bits, so the sum is made in 64 bits first. One row that ends
        // beyond that range gives up the spans of the whole sheet.
        if (begin < 0 || static_cast<std::uint64_t>(begin) + static_cast<std::uint64_t>(count) >
                             std::numeric_limits<std::uint32_t>::max()) {
            s.spans = false;
            s.scan->row_spans = {};
        } else {
            // The size is that of the start tag for now; end_row stretches it to the end tag.
            s.scan->row_spans.push_back(
                {s.row, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(count)});
        }
    }
}

void end_row(SheetScanner& s) {
    // sheet_end calls this for any element that closes directly under sheetData, so one that is
    // not a row has to be passed over.
    if (!s.in_row) {
        return;
    }
    s.in_row = false;
    if (!s.spans || s.scan->row_spans.empty()) {
        return;
    }
    // A self-closing row reports no end tag of its own: its start tag is the whole element.
    const int count = XML_GetCurrentByteCount(s.expat.get());
    if (count == 0) {
        return;
    }
    RowSpan& span = s.scan->row_spans.back();
    // The span runs through the last byte of the end tag: a row that begins at 100 and whose
    // 6-byte end tag is at 300 ends at 306 and gets the size 206.
    const auto end = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(s.expat.get())) +
                     static_cast<std::uint64_t>(count);
    if (end > std::numeric_limits<std::uint32_t>::max()) {
        s.spans = false;
        s.scan->row_spans = {};
        return;
    }
    span.size = static_cast<std::uint32_t>(end - span.begin);
}

void start_cell(SheetScanner& s, const char** attributes) {
    s.in_cell = true;
    // One scanner serves all cells, so whatever the previous cell left has to be cleared before
    // this one's children arrive.
    s.type = SheetScanner::Type::Other;
    s.value_text.clear();
    s.formula_text.clear();
    s.inline_text.clear();
    s.has_formula = s.has_value = s.has_inline = false;
    s.phonetic_depth = -1;
    if (const char* ref = find_attribute(attributes, "r")) {
        try {
            std::tie(s.cell_row, s.cell_column) = parse_reference(ref);
        } catch (const Error&) {
            damaged(s, "bad cell reference \"" + std::string(ref) + "\"");
        }
    } else {
        // A cell without a reference needs a row that has begun and a free column to the right of
        // the last one.
        if (s.row == 0 || s.last_column >= MAX_COLUMN) {
            damaged(s, "a cell without a position");
        }
        s.cell_row = s.row;
        s.cell_column = s.last_column + 1;
    }
    // An explicit reference moves the count: after C5, a cell without a reference is taken as D5.
    s.last_column = s.cell_column;
    SheetScan& scan = *s.scan;
    const std::uint64_t key = cell_key(s.cell_row, s.cell_column);
    // A cell outside its row, or before the cell stored ahead of it, is out of order.
    if (key <= s.last_key || s.cell_row != s.row) {
        scan.in_order = false;
    }
    // With A1, C1, B1 stored in that order, B1 marks the sheet as out of order and the highest key
    // stays that of C1.
    s.last_key = std::max(s.last_key, key);
    if (s.collect_positions) {
        scan.stored_positions.push_back(key);
    }
    // The extent grows here, before it is known whether the cell has a value, so cells that
    // finish_cell leaves out still count towards it.
    scan.max_row = std::max(scan.max_row, s.cell_row);
    scan.max_column = std::max(scan.max_column, s.cell_column);
    if (const char* vm = find_attribute(attributes, "vm")) {
        std::uint64_t block = 0;
        const char* end = vm + std::strlen(vm);
        // A number that overflows counts as the largest possible one, and text that is no number
        // as 0, which leaves the maximum as it was.
        const auto [ptr, ec] = std::from_chars(vm, end, block);
        // A number too big for its field still names no block a save may add.
        scan.highest_value_metadata =
            std::max(scan.highest_value_metadata, ec == std::errc::result_out_of_range
                                                      ? std::numeric_limits<std::uint64_t>::max()
                                                  : ec == std::errc() ? block
                                                                      : 0);
    }
    if (const char* type = find_attribute(attributes, "t")) {
        const std::string_view t(type);
        using Type = SheetScanner::Type;
        s.type = t == "s"           ? Type::Shared
                 : t == "inlineStr" ? Type::Inline
                 : t == "b"         ? Type::Boolean
                 : t == "e"         ? Type::Error
                 : t == "str"       ? Type::String
                                    : Type::Other;
    }
}

// An array formula names the range it fills; a range that cannot be read is no array range.
void note_array_range(SheetScanner& s, const char** attributes) {
    const char* type = find_attribute(attributes, "t");
    const char* ref = find_attribute(attributes, "ref");
    if (!type || !ref || std::string_view(type) != "array") {
        return;
    }
    const std::string_view text(ref);
    const std::size_t colon = text.find(':');
    try {
        // Without a colon, substr takes the whole text and the range is that single cell.
        const auto first = parse_reference(text.substr(0, colon));
        const auto last =
            colon == std::string_view::npos ? first : parse_reference(text.substr(colon + 1));
        // The corners may be stored in any order: "C3:A1" is kept as rows 1 to 3 and columns 1 to
        // 3.
        s.scan->array_ranges.push_back(
            {std::min(first.first, last.first), std::min(first.second, last.second),
             std::max(first.first, last.first), std::max(first.second, last.second)});
    } catch (const Error&) {
    }
}

// Records the value of the cell that ends; a cell without a value is not recorded.
void finish_cell(SheetScanner& s) {
    s.in_cell = false;
    SheetScan& scan = *s.scan;
    StoredCell cell;
    cell.row = s.cell_row;
    cell.column = static_cast<std::uint16_t>(s.cell_column);
    std::string_view text;
    // Declared out here because `text` is only a view: the string has to live until
    // append_stored_text has copied from it.
    std::string formula;
    // A formula wins over the cell's type, and the value stored beside it is not recorded. The
    // leading "=" also keeps the text from being empty, so the cell passes the test further down.
    if (s.has_formula) {
        cell.kind = CellKind::Formula;
        formula = "=" + s.formula_text;
        text = formula;
    } else if (s.type == SheetScanner::Type::Shared) {
        if (!s.has_value) {
            return;
        }
        std::size_t index = 0;
        const char* begin = s.value_text.data();
        const char* end = begin + s.value_text.size();
        // from_chars accepts no white space, so it is trimmed by hand. The cast is needed because
        // isspace is undefined for negative char values.
        while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) {
            ++begin;
        }
        while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) {
            --end;
        }
        const auto [ptr, ec] = std::from_chars(begin, end, index);
        // With 10 shared strings the valid indexes are 0 to 9. An empty <v> fails here as well,
        // since it holds no number at all.
        if (ec != std::errc() || ptr != end || index >= s.shared_count) {
            throw Error("the workbook is damaged: shared-string index out of range (\"" +
                        s.value_text + "\") in cell " + make_reference(cell.row, cell.column) +
                        " of " + s.expat.part());
        }
        cell.kind = CellKind::Text;
        cell.shared = true;
        // For a shared cell `at` is the index of the string; for the other cells it is an offset
        // into scan.texts. The `shared` flag tells which one applies, and this branch returns
        // early because it adds no text.
        cell.at = static_cast<std::uint32_t>(index);
        scan.cells.push_back(cell);
        return;
    } else if (s.type == SheetScanner::Type::Inline) {
        // Comes before the has_value test because inline text is held in <is>, not in <v>.
        cell.kind = CellKind::Text;
        text = s.inline_text;
    } else if (!s.has_value) {
        return;
    } else if (s.type == SheetScanner::Type::Boolean) {
        cell.kind = CellKind::Boolean;
        // Anything but "1" or "true" reads as FALSE, including an empty <v>.
        text = s.value_text == "1" || s.value_text == "true" ? "TRUE" : "FALSE";
    } else if (s.type == SheetScanner::Type::Error) {
        cell.kind = CellKind::Error;
        text = s.value_text;
    } else if (s.type == SheetScanner::Type::String) {
        cell.kind = CellKind::Text;
        text = s.value_text;
    } else {
        cell.kind = CellKind::Number;
        // The number is kept as its stored text and not converted, so no digit is lost here.
        text = s.value_text;
    }
    if (text.empty()) {
        return;  // nothing the walk could show
    }
    // Tested before anything is appended, so the offset taken next fits its 32 bits.
    if (scan.texts.size() + text.size() + 8 > std::numeric_limits<std::uint32_t>::max()) {
        damaged(s, "more cell text than a sheet can hold");
    }
    // The offset has to be taken before the append, while the size still marks where this text
    // begins.
    cell.at = static_cast<std::uint32_t>(scan.texts.size());
    append_stored_text(scan.texts, text);
    scan.cells.push_back(cell);
}

// A column range's width; ranges that make no sense are not stored widths.
void add_column_span(SheetScan& scan, const char** attributes) {
    // Serves both the whole-number bounds and the fractional width. It reports false when the
    // attribute is absent or has anything after the number, and then the range is skipped without
    // an error.
    const auto number = [&](const char* name, auto& value) {
        const char* text = find_attribute(attributes, name);
        if (!text) {
            return false;
        }
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, value);
        return ec == std::errc() && ptr == end;
    };
    ColumnSpan span;
    if (!number("min", span.min) || !number("max", span.max) || !number("width", span.width)) {
        return;
    }
    if (span.min < 1 || span.min > span.max || span.max > 16384) {
        return;
    }
    // from_chars reads "inf" and "nan" as valid doubles, so they have to be turned away
    // separately.
    if (!std::isfinite(span.width) || span.width < 0) {
        return;
    }
    scan.columns.push_back(span);
}

void start_structure(SheetScanner& s, std::string_view local, const char** attributes) {
    SheetScan& scan = *s.scan;
    if (s.depth == 2) {
        // Each child of the root sets all three flags, so at most one is true, and the tests at
        // depth 3 know which section they are in.
        s.in_sheet_views = local == "sheetViews";
        s.in_hyperlinks = local == "hyperlinks";
        s.in_cols = local == "cols";
        if (s.in_sheet_views) {
            scan.has_sheet_views = true;
        }
        if (local == "drawing") {
            if (const char* id = find_rel_id(attributes)) {
                scan.drawing_rel_id = id;
            }
        }
    } else if (s.depth == 3 && s.in_sheet_views && local == "sheetView" && !s.seen_first_view) {
        // Set even if the view has no tabSelected, so a later view cannot change the answer.
        s.seen_first_view = true;
        const char* selected = find_attribute(attributes, "tabSelected");
        scan.tab_selected =
            selected && (std::string_view(selected) == "1" || std::string_view(selected) == "true");
    } else if (s.depth == 3 && s.in_cols && local == "col") {
        add_column_span(scan, attributes);
    } else if (s.depth == 3 && s.in_hyperlinks && local == "hyperlink") {
        RawHyperlink link;
        if (const char* ref = find_attribute(attributes, "ref")) {
            link.ref = ref;
        }
        // The relationship id is kept as it is stored; nothing is looked up here.
        if (const char* id = find_rel_id(attributes)) {
            link.rel_id = id;
        }
        if (const char* location = find_attribute(attributes, "location")) {
            link.location = location;
        }
        scan.hyperlinks.push_back(std::move(link));
    }
}

void XMLCALL sheet_start(void* data, const char* name, const char** attributes) {
    ExpatParser::guard(data, [&] {
        auto& s = *static_cast<SheetScanner*>(static_cast<ParserOwner*>(data));
        ++s.depth;
        const auto local = local_of(name);
        if (s.sheet_data_depth < 0) {
            // Only the state -1 lets a sheetData in. A second one finds -2 and goes to
            // start_structure, where neither it nor its rows match anything.
            if (s.depth == 2 && local == "sheetData" && s.sheet_data_depth == -1) {
                s.sheet_data_depth = s.depth;
                s.row = 0;
            } else {
                start_structure(s, local, attributes);
            }
            return;
        }
        // Counted from sheetData: a row is level 1, a cell 2, its <v>, <f> or <is> 3, and inline
        // text 4, or 5 when it sits inside a run.
        const int level = s.depth - s.sheet_data_depth;
        if (level == 1 && local == "row") {
            start_row(s, attributes);
        } else if (level == 2 && local == "c") {
            start_cell(s, attributes);
        } else if (level == 3 && s.in_cell) {
            if (local == "v") {
                s.has_value = true;
                s.capture = SheetScanner::Capture::Value;
            } else if (local == "f") {
                s.has_formula = true;
                s.capture = SheetScanner::Capture::Formula;
                note_array_range(s, attributes);
            } else if (local == "is") {
                s.has_inline = true;
            }
        } else if (level >= 4 && s.in_cell && s.has_inline) {
            if (local == "rPh" && s.phonetic_depth < 0) {
                // Text under the outermost <rPh> is left out of the inline value until sheet_end
                // sees that same depth close.
                s.phonetic_depth = s.depth;
            } else if (local == "t" && s.phonetic_depth < 0) {
                s.capture = SheetScanner::Capture::Inline;
            }
        }
    });
}

void XMLCALL sheet_end(void* data, const char*) {
    ExpatParser::guard(data, [&] {
        auto& s = *static_cast<SheetScanner*>(static_cast<ParserOwner*>(data));
        if (s.sheet_data_depth >= 0) {
            // Uses the depth before it is lowered, so an element has the same level here as in
            // sheet_start.
            const int level = s.depth - s.sheet_data_depth;
            if (level == 0) {
                s.sheet_data_depth = -2;  // sheetData is over; the rest is structure
            } else if (level == 1) {
                end_row(s);
            } else if (level == 2 && s.in_cell) {
                finish_cell(s);
            } else if (s.depth == s.phonetic_depth) {
                s.phonetic_depth = -1;
            } else {
                // Whatever closes inside a cell stops the capture, so text between elements is not
                // added to a value.
                s.capture = SheetScanner::Capture::None;
            }
        } else if (s.depth == 2) {
            s.in_sheet_views = s.in_hyperlinks = s.in_cols = false;
        }
        --s.depth;
    });
}

void XMLCALL sheet_text(void* data, const char* text, int length) {
    auto& s = *static_cast<SheetScanner*>(static_cast<ParserOwner*>(data));
    // Expat may split one text over several calls, so each buffer is appended to and is emptied
    // only when the next cell starts.
    switch (s.capture) {
        case SheetScanner::Capture::None:
            break;
        case SheetScanner::Capture::Value:
            s.value_text.append(text, static_cast<std::size_t>(length));
            break;
        case SheetScanner::Capture::Formula:
            s.formula_text.append(text, static_cast<std::size_t>(length));
            break;
        case SheetScanner::Capture::Inline:
            s.inline_text.append(text, static_cast<std::size_t>(length));
            break;
    }
}

// Row-major order with the first of a position stored twice; what the rewrite needs to know of
// a sheet stored out of order.
void settle(SheetScan& scan) {
    if (!scan.in_order) {
        // Spans of a sheet stored out of order are not kept, so none are left for passing rows
        // through.
        scan.row_spans = {};
        // The sort has to be stable: cells at the same position keep their stored order, and
        // unique then keeps the first. As cells without a value are not recorded, that is the
        // first one with a value. The texts of the dropped cells stay in scan.texts, so the other
        // offsets remain valid.
        std::stable_sort(scan.cells.begin(), scan.cells.end(),
                         [](const StoredCell& a, const StoredCell& b) {
                             return cell_key(a.row, a.column) < cell_key(b.row, b.column);
                         });
        scan.cells.erase(std::unique(scan.cells.begin(), scan.cells.end(),
                                     [](const StoredCell& a, const StoredCell& b) {
                                         return a.row == b.row && a.column == b.column;
                                     }),
                         scan.cells.end());
        // Unlike the cells, these include positions without a value. They are filled only by a
        // pass that collects positions, so that pass has to come before this.
        auto& keys = scan.stored_positions;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        keys.shrink_to_fit();
        std::sort(scan.stored_rows.begin(), scan.stored_rows.end());
        scan.stored_rows.erase(std::unique(scan.stored_rows.begin(), scan.stored_rows.end()),
                               scan.stored_rows.end());
        scan.stored_rows.shrink_to_fit();
    }
    scan.cells.shrink_to_fit();
    scan.texts.shrink_to_fit();
    scan.row_spans.shrink_to_fit();
}

}  // namespace

namespace {
// The editor works on the stored bytes as UTF-8: any other declared encoding is noted.
void XMLCALL note_declaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto& s = *static_cast<SheetScanner*>(static_cast<ParserOwner*>(data));
    // A declaration without an encoding passes null and changes nothing; the name is compared
    // without regard to case.
    if (encoding && core::ascii_lower(encoding) != "utf-8") {
        s.scan->utf8 = false;
    }
}

SheetScan scan_once(const Package& package, std::size_t index, std::size_t shared_count,
                    bool collect_positions) {
    SheetScan scan;
    SheetScanner scanner(package.name(index));
    scanner.scan = &scan;
    scanner.shared_count = shared_count;
    scanner.collect_positions = collect_positions;
    scanner.parser = &scanner.expat;
    XML_SetUserData(scanner.expat.get(), static_cast<ParserOwner*>(&scanner));
    XML_SetElementHandler(scanner.expat.get(), sheet_start, sheet_end);
    XML_SetCharacterDataHandler(scanner.expat.get(), sheet_text);
    XML_SetXmlDeclHandler(scanner.expat.get(), note_declaration);
    PrefetchReader reader(package, index);
    bool first = true;
    while (true) {
        const std::vector<char>& chunk = reader.next();
        // Only the first chunk is looked at, since the signs of UTF-16 are at the start of the
        // part.
        if (first && looks_like_utf16(std::string_view(chunk.data(), chunk.size()))) {
            scan.utf8 = false;
        }
        first = false;
        // An empty chunk marks the end and is still passed on with the final flag set: that is how
        // expat learns the document is over and can detect one that stops halfway.
        scanner.expat.parse(chunk.data(), chunk.size(), chunk.empty());
        if (chunk.empty()) {
            break;
        }
    }
    return scan;
}

}  // namespace

SheetScan scan_sheet(const Package& package, std::size_t index, std::size_t shared_count) {
    SheetScan scan = scan_once(package, index, shared_count, false);
    // Only a sheet stored out of order, which the format does not allow, costs a second pass.
    if (!scan.in_order) {
        // The first result is thrown away whole and the sheet read afresh, so nothing is counted
        // twice.
        scan = scan_once(package, index, shared_count, true);
    }
    settle(scan);
    return scan;
}

}  // namespace xlsx::detail
