// What the one scan at load records and how the save streams a sheet: rows stored out of order,
// rows passed through untouched, hyperlink ranges of any size, tokens of any length.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "xlsx/fixtures.h"
#include "xlsx/openpyxl.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;

std::string sheet_entry(const std::filesystem::path& path) {
    for (auto& [name, content] : fx::read_entries(path)) {
        if (name == "xl/worksheets/sheet1.xml") {
            return content;
        }
    }
    ADD_FAILURE() << "no sheet in " << path;
    return {};
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::map<std::string, std::string> values(xlsx::Worksheet& sheet) {
    std::map<std::string, std::string> cells;
    sheet.walk([&](const xlsx::Cell& cell) { cells[cell.coordinate()] = cell.value; });
    return cells;
}

std::string inline_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Row 5 stored before row 2, and C2 before A2: every edit lands once, by its number.
TEST(XlsxSave, RowsStoredOutOfOrderGetEachEditOnce) {
    TempDir dir;
    const auto input = dir / "unordered.xlsx";
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"5\">" + inline_cell("A5", "https://example.com/5.png") +
        "</row><row r=\"2\">" + inline_cell("C2", "c2") +
        inline_cell("A2", "https://example.com/2.png") + "</row></sheetData>");
    fx::write_package(input, fx::minimal_package(sheet));

    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    std::vector<std::string> order;
    ws.walk([&](const xlsx::Cell& cell) { order.push_back(cell.coordinate()); });
    EXPECT_EQ(order, (std::vector<std::string>{"A2", "C2", "A5"}));
    ws.set_cell_text(2, 1, "");
    ws.set_cell_text(5, 1, "");
    ws.set_row_height(2, 75);
    ws.set_row_height(5, 75);
    ws.set_cell_text(2, 2, "new b2");  // a new cell in a stored row
    ws.set_cell_text(3, 2, "new b3");  // a new row between them
    ws.set_cell_text(5, 3, "new c5");
    const auto output = dir / "out.xlsx";
    book.save(output);

    const std::string xml = sheet_entry(output);
    for (const char* once : {"<row r=\"2\"", "<row r=\"3\"", "<row r=\"5\"", "r=\"A2\"", "r=\"B2\"",
                             "r=\"C2\"", "r=\"B3\"", "r=\"A5\"", "r=\"C5\""}) {
        EXPECT_EQ(occurrences(xml, once), 1u) << once << " in " << xml;
    }
    auto again = xlsx::Workbook::load(output);
    const auto cells = values(again.sheet(0));
    EXPECT_EQ(cells.count("A2"), 0u);
    EXPECT_EQ(cells.count("A5"), 0u);
    EXPECT_EQ(cells.at("B2"), "new b2");
    EXPECT_EQ(cells.at("B3"), "new b3");
    EXPECT_EQ(cells.at("C2"), "c2");
    EXPECT_EQ(cells.at("C5"), "new c5");
    const auto dump = fx::openpyxl_dump(output);
    EXPECT_EQ(dump["sheets"][0]["row_heights"]["2"], 75.0);
    EXPECT_EQ(dump["sheets"][0]["row_heights"]["5"], 75.0);
}

// Rows no edit touches are copied unparsed; rows and cells numbered by position alone still take
// their edits at the right place, also behind a byte-order mark (where the offsets start).
TEST(XlsxSave, UntouchedRowsPassThroughAndEditsLandByNumber) {
    TempDir dir;
    const auto input = dir / "implicit.xlsx";
    const std::string untouched =
        "<row r=\"1\" spans=\"1:2\"><c><v>11</v></c><c><v>12</v></c></row>"
        "<row><c><v>21</v></c></row>";
    const std::string sheet =
        "\xEF\xBB\xBF" +
        fx::worksheet_xml(
            "<sheetData>" + untouched +
            "<row><c><v>31</v></c><c><v>32</v></c></row><row r=\"6\"><c><v>61</v></c></row>"
            "<row><c><v>71</v></c></row><row r=\"9\" ht=\"30\" customHeight=\"1\"><c r=\"A9\">"
            "<v>91</v></c></row></sheetData>");
    fx::write_package(input, fx::minimal_package(sheet));

    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    ws.set_cell_text(3, 2, "b3");  // an implicit cell of an implicit row
    ws.set_cell_text(4, 1, "a4");  // a new row
    ws.set_cell_text(7, 2, "b7");  // a new cell after an implicit one
    const auto output = dir / "out.xlsx";
    book.save(output);

    const std::string xml = sheet_entry(output);
    EXPECT_NE(xml.find("<sheetData>" + untouched), std::string::npos) << xml;
    EXPECT_NE(xml.find("<row r=\"9\" ht=\"30\" customHeight=\"1\"><c r=\"A9\"><v>91</v></c>"),
              std::string::npos);
    auto again = xlsx::Workbook::load(output);
    const std::map<std::string, std::string> expected = {
        {"A1", "11"}, {"B1", "12"}, {"A2", "21"}, {"A3", "31"}, {"B3", "b3"},
        {"A4", "a4"}, {"A6", "61"}, {"A7", "71"}, {"B7", "b7"}, {"A9", "91"}};
    EXPECT_EQ(values(again.sheet(0)), expected);
}

// A link over the whole sheet (and one stored cell at its far corner) keeps its meaning for the
// cells, is reported, and the walk over it stays within the limit of linked positions.
TEST(XlsxWalk, WholeSheetHyperlinkIsReportedAndWalkedWithinTheLimit) {
    TempDir dir;
    const auto path = dir / "whole.xlsx";
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1:XFD1048576\" r:id=\"rId1\"/></hyperlinks>");
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
        "Target=\"https://example.com/all.png\" TargetMode=\"External\"/></Relationships>";
    fx::write_package(path, fx::minimal_package(sheet, {}, rels));
    auto book = xlsx::Workbook::load(path);
    auto& ws = book.sheet(0);
    ASSERT_EQ(ws.large_link_ranges().size(), 1u);
    EXPECT_EQ(ws.large_link_ranges()[0].ref, "A1:XFD1048576");
    EXPECT_EQ(ws.large_link_ranges()[0].positions, 1048576ull * 16384ull);

    std::uint64_t visited = 0, linked = 0;
    std::string last;
    ws.walk([&](const xlsx::Cell& cell) {
        ++visited;
        linked += cell.hyperlink && cell.hyperlink->target == "https://example.com/all.png";
        if (cell.value == "1") {
            last = cell.coordinate();
        }
    });
    // The positions that hold only the link, up to the limit, and the stored cell with its link.
    EXPECT_EQ(visited, xlsx::MAX_LINKED_POSITIONS + 1);
    EXPECT_EQ(linked, visited);
    EXPECT_EQ(last, "XFD1048576");
}

// One attribute of 24 MB: read, edited around and written back whole (the parser is fed so that
// a long token is not scanned again for every chunk).
TEST(XlsxSave, LongAttributeSurvivesLoadAndSave) {
    TempDir dir;
    const auto input = dir / "long.xlsx";
    const std::string name(24u << 20, 'n');
    const std::string sheet = fx::worksheet_xml("<sheetPr codeName=\"" + name +
                                                "\"/><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v>"
                                                "</c></row></sheetData>");
    fx::write_package(input, fx::minimal_package(sheet));
    auto book = xlsx::Workbook::load(input);
    EXPECT_EQ(values(book.sheet(0)).at("A1"), "1");
    book.sheet(0).set_cell_text(2, 1, "added");
    const auto output = dir / "out.xlsx";
    book.save(output);
    const std::string xml = sheet_entry(output);
    EXPECT_NE(xml.find("<sheetPr codeName=\"" + name + "\"/>"), std::string::npos);
    auto again = xlsx::Workbook::load(output);
    EXPECT_EQ(values(again.sheet(0)).at("A2"), "added");
}

// Where ranges overlap, the earlier one's link holds; thousands of disjoint ranges on one row
// before a range over them all cost only the gaps each fills.
TEST(XlsxWalk, OverlappingRangesTakeTheEarlierLink) {
    TempDir dir;
    const auto path = dir / "overlap.xlsx";
    std::string links = "<hyperlink ref=\"B1:C2\" location=\"first\"/>";
    for (std::uint32_t column = 1; column <= 16384; column += 2) {
        const std::string letter = xlsx::column_letter(column);
        links += "<hyperlink ref=\"" + letter + "1:" + letter + "2\" location=\"odd\"/>";
    }
    links += "<hyperlink ref=\"A1:XFD2\" location=\"whole\"/>";
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"2\"><c r=\"XFD2\"><v>1</v></c></row></sheetData><hyperlinks>" + links +
        "</hyperlinks>");
    fx::write_package(path, fx::minimal_package(sheet));
    auto book = xlsx::Workbook::load(path);
    std::map<std::string, std::size_t> by_location;
    std::map<std::string, std::string> at;
    book.sheet(0).walk([&](const xlsx::Cell& cell) {
        ASSERT_TRUE(cell.hyperlink);
        ++by_location[cell.hyperlink->location];
        if (cell.column <= 4) {
            at[cell.coordinate()] = cell.hyperlink->location;
        }
    });
    EXPECT_EQ(by_location["first"], 4u);
    EXPECT_EQ(by_location["odd"], 2u * 8191u);
    EXPECT_EQ(by_location["whole"], 2u * 8191u);
    EXPECT_EQ(at, (std::map<std::string, std::string>{{"A1", "odd"},
                                                      {"B1", "first"},
                                                      {"C1", "first"},
                                                      {"D1", "whole"},
                                                      {"A2", "odd"},
                                                      {"B2", "first"},
                                                      {"C2", "first"},
                                                      {"D2", "whole"}}));
}

// Thousands of long ranges that start and end row after row would make the walk's rebuilds of
// each row's links near endless: such a sheet is refused at load, with a clear reason.
TEST(XlsxLoad, HyperlinksOverlappingRowAfterRowAreRefused) {
    TempDir dir;
    const auto path = dir / "staggered.xlsx";
    std::string links;
    for (int row = 1; row <= 6000; ++row) {
        links += "<hyperlink ref=\"A" + std::to_string(row) + ":B" + std::to_string(row + 6000) +
                 "\" location=\"x\"/>";
    }
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"20000\"><c r=\"B20000\"><v>1</v></c></row></sheetData><hyperlinks>" +
        links + "</hyperlinks>");
    fx::write_package(path, fx::minimal_package(sheet));
    const std::string error = load_error(path);
    EXPECT_NE(error.find("hyperlinks whose ranges overlap"), std::string::npos) << error;
}

}  // namespace
