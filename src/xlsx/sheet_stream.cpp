#include "xlsx/sheet_stream.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "core/text.h"

namespace xlsx::detail {

namespace {

std::string_view local_of(const char* name) { return split_name(name).local; }

// --- shared strings -------------------------------------------------------------------------

struct SharedStringsReader : ParserOwner {
    SharedStrings* strings = nullptr;
    int depth = 0;
    int si_depth = -1;
    int phonetic_depth = -1;  // inside <rPh>: not part of the value
    bool in_text = false;
};

void XMLCALL sst_start(void* data, const char* name, const char**) {
    ExpatParser::guard(data, [&] {
        auto& r = *static_cast<SharedStringsReader*>(static_cast<ParserOwner*>(data));
        ++r.depth;
        const auto local = local_of(name);
        if (local == "si" && r.si_depth < 0) {
            r.si_depth = r.depth;
        } else if (r.si_depth >= 0 && local == "rPh" && r.phonetic_depth < 0) {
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
        if (r.depth == r.si_depth) {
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
    if (r.in_text) r.strings->append(text, static_cast<std::size_t>(length));
}

}  // namespace

SharedStrings read_shared_strings(const Package& package, std::size_t index) {
    SharedStrings strings;
    // The text cannot exceed the part: reserving the part's recorded size (when the limits allow
    // it) spares the copies of a growing buffer; pages never written are never touched.
    zip_stat_t st;
    zip_stat_init(&st);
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
    reader.parser = &parser;
    XML_SetUserData(parser.get(), static_cast<ParserOwner*>(&reader));
    XML_SetElementHandler(parser.get(), sst_start, sst_end);
    XML_SetCharacterDataHandler(parser.get(), sst_text);
    stream_part(package, index, parser);
    return strings;
}

// --- worksheets -----------------------------------------------------------------------------

struct CellStream::State : ParserOwner {
    explicit State(std::string part) : expat(std::move(part)) {}

    ExpatParser expat;
    const SharedStrings* shared = nullptr;
    std::size_t shared_count = 0;
    SheetScan* scan = nullptr;  // set for the load scan, which keeps no cells
    std::deque<Cell> ready;

    int depth = 0;
    int sheet_data_depth = -1;
    std::uint32_t row = 0;
    std::uint32_t last_column = 0;

    bool in_cell = false;
    Cell cell;
    std::string type;
    bool has_formula = false;
    bool has_value = false;
    bool has_inline = false;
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

namespace {

[[noreturn]] void damaged(const CellStream::State& s, const std::string& what) {
    throw Error("the workbook is damaged: " + what + " in " + s.expat.part());
}

std::uint32_t parse_row_number(const CellStream::State& s, const char* text) {
    std::uint32_t row = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, row);
    if (ec != std::errc() || ptr != end || row < 1 || row > 1048576) {
        damaged(s, "bad row number \"" + std::string(text) + "\"");
    }
    return row;
}

void start_cell(CellStream::State& s, const char** attributes) {
    s.in_cell = true;
    s.cell = Cell{};
    s.type.clear();
    s.value_text.clear();
    s.formula_text.clear();
    s.inline_text.clear();
    s.has_formula = s.has_value = s.has_inline = false;
    s.phonetic_depth = -1;
    if (const char* ref = find_attribute(attributes, "r")) {
        try {
            const auto [row, column] = parse_reference(ref);
            s.cell.row = row;
            s.cell.column = column;
        } catch (const Error&) {
            damaged(s, "bad cell reference \"" + std::string(ref) + "\"");
        }
    } else {
        if (s.row == 0 || s.last_column >= 16384) damaged(s, "a cell without a position");
        s.cell.row = s.row;
        s.cell.column = s.last_column + 1;
    }
    s.last_column = s.cell.column;
    if (const char* type = find_attribute(attributes, "t")) s.type = type;
}

void finish_cell(CellStream::State& s) {
    s.in_cell = false;
    Cell& cell = s.cell;
    if (s.has_formula) {
        cell.kind = CellKind::Formula;
        cell.value = "=" + s.formula_text;
    } else if (s.type == "s") {
        if (!s.has_value) {
            cell.kind = CellKind::Empty;
        } else {
            std::size_t index = 0;
            const char* begin = s.value_text.data();
            const char* end = begin + s.value_text.size();
            while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
            while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
            const auto [ptr, ec] = std::from_chars(begin, end, index);
            if (ec != std::errc() || ptr != end || index >= s.shared_count) {
                throw Error("the workbook is damaged: shared-string index out of range (\"" +
                            s.value_text + "\") in cell " + cell.coordinate() + " of " +
                            s.expat.part());
            }
            cell.kind = CellKind::Text;
            if (s.shared) cell.value = (*s.shared)[index];
        }
    } else if (s.type == "inlineStr") {
        cell.kind = s.has_inline ? CellKind::Text : CellKind::Empty;
        cell.value = std::move(s.inline_text);
    } else if (!s.has_value) {
        cell.kind = CellKind::Empty;
    } else if (s.type == "b") {
        cell.kind = CellKind::Boolean;
        cell.value = s.value_text == "1" || s.value_text == "true" ? "TRUE" : "FALSE";
    } else if (s.type == "e") {
        cell.kind = CellKind::Error;
        cell.value = std::move(s.value_text);
    } else if (s.type == "str") {
        cell.kind = CellKind::Text;
        cell.value = std::move(s.value_text);
    } else {
        cell.kind = CellKind::Number;
        cell.value = std::move(s.value_text);
    }
    if (s.scan) {
        s.scan->max_row = std::max(s.scan->max_row, cell.row);
        s.scan->max_column = std::max(s.scan->max_column, cell.column);
    } else {
        s.ready.push_back(std::move(cell));
    }
}

// A column range's width; ranges that make no sense are not stored widths.
void add_column_span(SheetScan& scan, const char** attributes) {
    const auto number = [&](const char* name, auto& value) {
        const char* text = find_attribute(attributes, name);
        if (!text) return false;
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, value);
        return ec == std::errc() && ptr == end;
    };
    ColumnSpan span;
    if (!number("min", span.min) || !number("max", span.max) || !number("width", span.width))
        return;
    if (span.min < 1 || span.min > span.max || span.max > 16384) return;
    if (!std::isfinite(span.width) || span.width < 0) return;
    scan.columns.push_back(span);
}

void start_structure(CellStream::State& s, std::string_view local, const char** attributes) {
    SheetScan& scan = *s.scan;
    if (s.depth == 2) {
        s.in_sheet_views = local == "sheetViews";
        s.in_hyperlinks = local == "hyperlinks";
        s.in_cols = local == "cols";
        if (s.in_sheet_views) scan.has_sheet_views = true;
        if (local == "drawing") {
            if (const char* id = find_rel_id(attributes)) scan.drawing_rel_id = id;
        }
    } else if (s.depth == 3 && s.in_sheet_views && local == "sheetView" && !s.seen_first_view) {
        s.seen_first_view = true;
        const char* selected = find_attribute(attributes, "tabSelected");
        scan.tab_selected =
            selected && (std::string_view(selected) == "1" || std::string_view(selected) == "true");
    } else if (s.depth == 3 && s.in_cols && local == "col") {
        add_column_span(scan, attributes);
    } else if (s.depth == 3 && s.in_hyperlinks && local == "hyperlink") {
        RawHyperlink link;
        if (const char* ref = find_attribute(attributes, "ref")) link.ref = ref;
        if (const char* id = find_rel_id(attributes)) link.rel_id = id;
        if (const char* location = find_attribute(attributes, "location")) link.location = location;
        scan.hyperlinks.push_back(std::move(link));
    }
}

void XMLCALL sheet_start(void* data, const char* name, const char** attributes) {
    ExpatParser::guard(data, [&] {
        auto& s = *static_cast<CellStream::State*>(static_cast<ParserOwner*>(data));
        ++s.depth;
        const auto local = local_of(name);
        if (s.sheet_data_depth < 0) {
            if (s.depth == 2 && local == "sheetData" && s.sheet_data_depth == -1) {
                s.sheet_data_depth = s.depth;
                s.row = 0;
            } else if (s.scan) {
                start_structure(s, local, attributes);
            }
            return;
        }
        const int level = s.depth - s.sheet_data_depth;
        if (level == 1 && local == "row") {
            const char* r = find_attribute(attributes, "r");
            s.row = r ? parse_row_number(s, r) : s.row + 1;
            if (s.row > 1048576) damaged(s, "a row beyond the last row");
            s.last_column = 0;
        } else if (level == 2 && local == "c") {
            start_cell(s, attributes);
        } else if (level == 3 && s.in_cell) {
            if (local == "v") {
                s.has_value = true;
                s.capture = CellStream::State::Capture::Value;
            } else if (local == "f") {
                s.has_formula = true;
                s.capture = CellStream::State::Capture::Formula;
            } else if (local == "is") {
                s.has_inline = true;
            }
        } else if (level >= 4 && s.in_cell && s.has_inline) {
            if (local == "rPh" && s.phonetic_depth < 0) {
                s.phonetic_depth = s.depth;
            } else if (local == "t" && s.phonetic_depth < 0) {
                s.capture = CellStream::State::Capture::Inline;
            }
        }
    });
}

void XMLCALL sheet_end(void* data, const char*) {
    ExpatParser::guard(data, [&] {
        auto& s = *static_cast<CellStream::State*>(static_cast<ParserOwner*>(data));
        if (s.sheet_data_depth >= 0) {
            const int level = s.depth - s.sheet_data_depth;
            if (level == 0) {
                s.sheet_data_depth = -2;  // sheetData is over; the rest is structure
                if (!s.scan) s.expat.stop();
            } else if (level == 2 && s.in_cell) {
                finish_cell(s);
            } else if (s.depth == s.phonetic_depth) {
                s.phonetic_depth = -1;
            } else {
                s.capture = CellStream::State::Capture::None;
            }
        } else if (s.depth == 2) {
            s.in_sheet_views = s.in_hyperlinks = s.in_cols = false;
        }
        --s.depth;
    });
}

void XMLCALL sheet_text(void* data, const char* text, int length) {
    auto& s = *static_cast<CellStream::State*>(static_cast<ParserOwner*>(data));
    switch (s.capture) {
        case CellStream::State::Capture::None:
            break;
        case CellStream::State::Capture::Value:
            s.value_text.append(text, static_cast<std::size_t>(length));
            break;
        case CellStream::State::Capture::Formula:
            s.formula_text.append(text, static_cast<std::size_t>(length));
            break;
        case CellStream::State::Capture::Inline:
            s.inline_text.append(text, static_cast<std::size_t>(length));
            break;
    }
}

void setup(CellStream::State& state) {
    state.parser = &state.expat;
    XML_SetUserData(state.expat.get(), static_cast<ParserOwner*>(&state));
    XML_SetElementHandler(state.expat.get(), sheet_start, sheet_end);
    XML_SetCharacterDataHandler(state.expat.get(), sheet_text);
}

}  // namespace

namespace {
// The editor works on the stored bytes as UTF-8: any other declared encoding is noted.
void XMLCALL note_declaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto& s = *static_cast<CellStream::State*>(static_cast<ParserOwner*>(data));
    if (encoding && core::ascii_lower(encoding) != "utf-8") s.scan->utf8 = false;
}
}  // namespace

SheetScan scan_sheet(const Package& package, std::size_t index, std::size_t shared_count) {
    SheetScan scan;
    CellStream::State state(package.name(index));
    state.scan = &scan;
    state.shared_count = shared_count;
    setup(state);
    XML_SetXmlDeclHandler(state.expat.get(), note_declaration);
    Package::Reader reader(package, index);
    std::vector<char> buffer(1 << 18);
    bool first = true;
    while (true) {
        const std::size_t n = reader.read(buffer.data(), buffer.size());
        if (first && n >= 2) {
            const auto b0 = static_cast<unsigned char>(buffer[0]);
            const auto b1 = static_cast<unsigned char>(buffer[1]);
            if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || b1 == 0)
                scan.utf8 = false;
        }
        first = false;
        state.expat.parse(buffer.data(), n, n == 0);
        if (n == 0) break;
    }
    return scan;
}

CellStream::CellStream(const Package& package, std::size_t index, const SharedStrings& shared)
    : reader_(package, index),
      state_(std::make_unique<State>(package.name(index))),
      buffer_(1 << 16) {
    state_->shared = &shared;
    state_->shared_count = shared.size();
    setup(*state_);
}

CellStream::~CellStream() = default;

bool CellStream::next(Cell& cell) {
    while (state_->ready.empty() && !done_) {
        const std::size_t n = reader_.read(buffer_.data(), buffer_.size());
        state_->expat.parse(buffer_.data(), n, n == 0);
        done_ = n == 0 || state_->expat.stopped();
    }
    if (state_->ready.empty()) return false;
    cell = std::move(state_->ready.front());
    state_->ready.pop_front();
    return true;
}

}  // namespace xlsx::detail
