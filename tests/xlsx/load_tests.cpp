// Loading and walking: values of every kind, hyperlinks, chart sheets, the virtual walk.
#include <gtest/gtest.h>

#include <map>

#include "helpers.h"
#include "xlsx/fixtures.h"
#include "xlsx/workbook.h"

namespace {

using xlsx::CellKind;
namespace fx = xlsx_fixtures;

// Every kind of cell value, link and sheet is checked through one load of one file. The
// coordinates and expected values mirror what the fixture writer puts in, so a change there has to
// be matched here.
TEST(XlsxLoad, ReadsTheRichFixture) {
    TempDir dir;
    const auto path = dir / "rich.xlsx";
    fx::write_rich_workbook(path);
    // Kept for the comparison at the end: loading, walking and the refused edit on the chart sheet
    // must leave the file's bytes as they were.
    const std::string before = fx::read_file(path);

    auto book = xlsx::Workbook::load(path);
    ASSERT_EQ(book.sheet_count(), 3u);
    EXPECT_EQ(book.sheet_titles(),
              (std::vector<std::string>{"My Sheet", "数据 表", "Chart Sheet"}));
    // Addresses are compared, so the lookup by title has to hand out the very sheet that the index
    // gives, not an equal copy. An unknown title gives null rather than throwing.
    EXPECT_EQ(book.sheet_by_title("数据 表"), &book.sheet(1));
    EXPECT_EQ(book.sheet_by_title("nope"), nullptr);

    auto& first = book.sheet(0);
    EXPECT_FALSE(first.is_chartsheet());
    EXPECT_EQ(first.max_row(), 5u);  // E5 holds the merged range's value
    EXPECT_EQ(first.max_column(), 5u);
    const auto cells = walk_all(first);
    EXPECT_EQ(cells.at("A1").value, "名称");
    EXPECT_EQ(cells.at("A1").kind, CellKind::Text);
    EXPECT_EQ(cells.at("A2").value, "hello");
    EXPECT_EQ(cells.at("B2").kind, CellKind::Number);
    // Numbers are handed out as text, so the comparison is with "3.5" and needs no rounding
    // margin.
    EXPECT_EQ(cells.at("B2").value, "3.5");
    EXPECT_EQ(cells.at("C2").kind, CellKind::Formula);
    EXPECT_EQ(cells.at("C2").value, "=B2*2");
    EXPECT_EQ(cells.at("D2").kind, CellKind::Boolean);
    EXPECT_EQ(cells.at("D2").value, "TRUE");
    // ASSERT rather than EXPECT, because the lines after it dereference the optional link and must
    // not run when it is absent.
    ASSERT_TRUE(cells.at("A3").hyperlink);
    EXPECT_EQ(cells.at("A3").value, "pic");
    EXPECT_EQ(cells.at("A3").hyperlink->target, "https://example.com/a.png");
    ASSERT_TRUE(cells.at("A4").hyperlink);
    // A link to a place inside the workbook has an empty target and carries its address in
    // `location` instead.
    EXPECT_EQ(cells.at("A4").hyperlink->target, "");
    EXPECT_EQ(cells.at("A4").hyperlink->location, "'数据 表'!A1");
    EXPECT_EQ(cells.at("E5").value, "merged");
    EXPECT_FALSE(cells.at("A2").hyperlink);

    auto& second = book.sheet(1);
    const auto cells2 = walk_all(second);
    EXPECT_EQ(cells2.at("A1").value, "https://example.com/photo.PNG?x=1");
    EXPECT_EQ(cells2.at("B1").value, "42");
    EXPECT_EQ(cells2.at("C3").hyperlink->target, "http://example.com/x.jpg");
    EXPECT_EQ(second.max_row(), 3u);
    EXPECT_EQ(second.max_column(), 3u);

    auto& chart = book.sheet(2);
    EXPECT_TRUE(chart.is_chartsheet());
    // A chart sheet has no cells: its size is 0, the walk never calls back and writing a cell
    // throws. Setting the view is still accepted, so code that does this for every sheet needs no
    // special case.
    EXPECT_EQ(chart.max_row(), 0u);
    int visited = 0;
    chart.walk([&](const xlsx::Cell&) { ++visited; });
    EXPECT_EQ(visited, 0);
    EXPECT_THROW(chart.set_cell_text(1, 1, "x"), xlsx::Error);
    EXPECT_NO_THROW(chart.set_view("A1", "A1", "A1"));

    EXPECT_EQ(fx::read_file(path), before);
}

TEST(XlsxLoad, InlineStringsRichTextAndPhoneticRuns) {
    TempDir dir;
    const auto path = dir / "crafted.xlsx";
    // Item 0 is split into two runs that must be joined, giving "Bold" + " and plain". The rPh
    // elements hold the reading of the characters, not the text, so neither ふりがな nor かんじ may show
    // up in a value.
    const std::string sst =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"2\" "
        "uniqueCount=\"2\">"
        "<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space=\"preserve\"> and plain</t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>ふりがな</t></rPh></si>"
        "<si><t>漢字</t><rPh sb=\"0\" eb=\"2\"><t>かんじ</t></rPh><phoneticPr "
        "fontId=\"1\"/></si></sst>";
    // A1 and B1 hold indexes into the shared strings, C1 its own runs. E1 has both a formula and a
    // stored result, and the formula is what the walk reports. The last row and its cells carry no
    // references: they count on from row 1 and from column A, which makes them A2 and B2.
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" "
        "t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r><rPh><t>x</t></rPh></is></c>"
        "<c r=\"D1\" t=\"e\"><v>#N/A</v></c><c r=\"E1\" t=\"str\"><f>A1&amp;\"!\"</f><v>Bold and "
        "plain!</v></c>"
        "<c r=\"F1\" s=\"3\"/><c r=\"G1\" t=\"b\"><v>0</v></c></row>"
        "<row><c><v>7</v></c><c t=\"inlineStr\"><is><t>implied</t></is></c></row></sheetData>");
    fx::write_package(path, fx::minimal_package(sheet, sst));
    auto book = xlsx::Workbook::load(path);
    const auto cells = walk_all(book.sheet(0));
    EXPECT_EQ(cells.at("A1").value, "Bold and plain");
    EXPECT_EQ(cells.at("B1").value, "漢字");
    EXPECT_EQ(cells.at("C1").value, "inline");
    EXPECT_EQ(cells.at("C1").kind, CellKind::Text);
    EXPECT_EQ(cells.at("D1").kind, CellKind::Error);
    EXPECT_EQ(cells.at("D1").value, "#N/A");
    EXPECT_EQ(cells.at("E1").kind, CellKind::Formula);
    EXPECT_EQ(cells.at("E1").value, "=A1&\"!\"");
    EXPECT_EQ(cells.count("F1"), 0u);  // styled but empty: nothing to hand out
    EXPECT_EQ(cells.at("G1").value, "FALSE");
    EXPECT_EQ(cells.at("A2").value, "7");
    EXPECT_EQ(cells.at("B2").value, "implied");
    EXPECT_EQ(book.sheet(0).max_row(), 2u);
    // G1 is the last column, 7. F1 does not appear in the walk, yet the columns after it keep
    // their places.
    EXPECT_EQ(book.sheet(0).max_column(), 7u);
}

TEST(XlsxLoad, InlineStringWorkbookFromLibxlsxwriter) {
    TempDir dir;
    const auto path = dir / "inline.xlsx";
    fx::write_workbook(
        path, {{"S", {fx::text(1, 1, "alpha"), fx::number(2, 2, 1.25), fx::text(3, 1, " 空白 ")}}},
        true);
    auto book = xlsx::Workbook::load(path);
    const auto cells = walk_all(book.sheet(0));
    EXPECT_EQ(cells.at("A1").value, "alpha");
    EXPECT_EQ(cells.at("B2").value, "1.25");
    // The blanks around the text are part of the value and must not be trimmed.
    EXPECT_EQ(cells.at("A3").value, " 空白 ");
}

// The walk's order is that of the used rectangle, its cost that of the stored cells.
TEST(XlsxWalk, SparseSheetAndHyperlinkOnlyPositionsInRowMajorOrder) {
    TempDir dir;
    const auto path = dir / "sparse.xlsx";
    // B2 has a link but no cell, C3 has both, and D3:E4 is a link over four positions without
    // cells. The cell in the last corner stretches the used rectangle to 1048576 x 16384, about 17
    // billion positions, so a walk that stepped through each of them would not end in useful time.
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>first</t></is></c></row>"
        "<row r=\"3\"><c r=\"C3\"><v>1</v></c></row>"
        "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"B2\" r:id=\"rId1\"/><hyperlink ref=\"C3\" "
        "location=\"Sheet1!A1\"/>"
        "<hyperlink ref=\"D3:E4\" r:id=\"rId2\"/></hyperlinks>");
    // The sheet names its outside links by id only; the addresses stand here. C3's link has no id,
    // just a location, hence its empty target below.
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
        "Target=\"https://example.com/b2.png\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
        "Target=\"https://example.com/range.png\" TargetMode=\"External\"/></Relationships>";
    fx::write_package(path, fx::minimal_package(sheet, {}, rels));
    auto book = xlsx::Workbook::load(path);
    auto& ws = book.sheet(0);
    EXPECT_EQ(ws.max_row(), 1048576u);
    EXPECT_EQ(ws.max_column(), 16384u);
    std::vector<std::string> order;
    std::map<std::string, std::string> targets;
    ws.walk([&](const xlsx::Cell& cell) {
        order.push_back(cell.coordinate());
        if (cell.hyperlink) {
            targets[cell.coordinate()] = cell.hyperlink->target;
        }
    });
    // C3 comes once although it is both stored and linked. The range D3:E4 is taken apart by row,
    // so D3 and E3 come before D4 and E4.
    EXPECT_EQ(order,
              (std::vector<std::string>{"A1", "B2", "C3", "D3", "E3", "D4", "E4", "XFD1048576"}));
    EXPECT_EQ(targets.at("B2"), "https://example.com/b2.png");
    EXPECT_EQ(targets.at("C3"), "");
    EXPECT_EQ(targets.at("E4"), "https://example.com/range.png");
}

// A hostile range covering the whole sheet is clipped to the stored cells' rectangle.
TEST(XlsxWalk, HugeHyperlinkRangeIsBounded) {
    TempDir dir;
    const auto path = dir / "huge.xlsx";
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1:XFD1048576\" location=\"Sheet1!A1\"/></hyperlinks>");
    fx::write_package(path, fx::minimal_package(sheet));
    auto book = xlsx::Workbook::load(path);
    std::size_t visited = 0;
    book.sheet(0).walk([&](const xlsx::Cell& cell) {
        ++visited;
        EXPECT_TRUE(cell.hyperlink);
    });
    // The one stored cell, B2, makes the rectangle two rows by two columns. The three positions
    // without a cell are still visited, because the link covers them.
    EXPECT_EQ(visited, 4u);  // A1, B1, A2, B2
}

TEST(XlsxLoad, FollowsRelationshipsInsteadOfAssumingPartNames) {
    TempDir dir;
    const auto path = dir / "renamed.xlsx";
    auto entries = fx::minimal_package(
        fx::worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData>"));
    // The parts are renamed in place together with the relationships that point to them, so a
    // loader with fixed part names finds nothing.
    for (auto& [name, content] : entries) {
        if (name == "_rels/.rels") {
            const auto at = content.find("xl/workbook.xml");
            // 15 is the length of the text replaced. The leading slash makes the new target count
            // from the root of the package.
            content.replace(at, 15, "/book/main.xml");
        }
        if (name == "xl/workbook.xml") {
            name = "book/main.xml";
        }
        if (name == "xl/_rels/workbook.xml.rels") {
            // A part's relationships lie in a _rels folder beside it, under its own name plus
            // .rels, so this entry has to move along with the workbook.
            name = "book/_rels/main.xml.rels";
            const auto at = content.find("worksheets/sheet1.xml");
            // This target is relative to book/, so ../data leads to data/ at the root, and %20
            // must be decoded to match the entry name with a space.
            content.replace(at, 21, "../data/first%20sheet.xml");
        }
        if (name == "xl/worksheets/sheet1.xml") {
            name = "data/first sheet.xml";
        }
    }
    fx::write_package(path, entries);
    auto book = xlsx::Workbook::load(path);
    const auto cells = walk_all(book.sheet(0));
    EXPECT_EQ(cells.at("A1").value, "5");
}

}  // namespace
