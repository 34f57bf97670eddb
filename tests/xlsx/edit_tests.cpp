// Editing and saving: read back by openpyxl (an independent reader) and by our own layer;
// untouched entries byte for byte; added elements in the order a worksheet's children follow.
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <fstream>
#include <map>
#include <set>

#include "helpers.h"
#include "xlsx/cell_pictures.h"
#include "xlsx/excelize.h"
#include "xlsx/fixtures.h"
#include "xlsx/libreoffice.h"
#include "xlsx/openpyxl.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;
using nlohmann::json;

// Maps an entry's name to its content so a test can look parts up by path. Two maps compared with
// == check names and contents at once, whatever order the archive keeps. If a name occurred twice,
// the later entry would win.
std::map<std::string, std::string> entry_map(const std::filesystem::path& path) {
    std::map<std::string, std::string> map;
    for (auto& [name, content] : fx::read_entries(path)) {
        // The content is moved out of the list that read_entries returned. That list lives until
        // the loop ends, so nothing else sees the emptied strings.
        map[name] = std::move(content);
    }
    return map;
}

// Finds the column record that starts at min, not one that merely covers it: in a record for B:D a
// search for 3 finds nothing. Tests use this to prove that a range was split. The result refers
// into the dump passed in, so that dump must outlive it.
const json& column_at(const json& sheet, int min) {
    for (const auto& column : sheet["columns"]) {
        if (column["min"] == min) {
            return column;
        }
    }
    // The fallback is static because the function returns a reference. A miss is recorded as a
    // failure here, and the null value then makes a lookup such as ["width"] throw, so a missing
    // column cannot pass for a matching one.
    static const json none;
    ADD_FAILURE() << "no column starting at " << min << " in " << sheet["columns"].dump();
    return none;
}

// Makes one pass of mixed edits over the rich fixture, saves once, then compares three views of
// the result: openpyxl's dump, the raw sheet XML and a fresh load. The original is dumped too,
// because the expected width of the untouched columns comes from it.
TEST(XlsxSave, EditsReadBackByOpenpyxl) {
    TempDir dir;
    const auto input = dir / "rich.xlsx";
    fx::write_rich_workbook(input);
    const std::string before = fx::read_file(input);
    const auto picture_file = dir / "图片.png";
    {
        // The inner scope closes the stream, which flushes the picture to disk before
        // add_picture_file is given its path.
        std::ofstream out(picture_file, std::ios::binary);
        out << fx::make_png(64, 48);
    }

    auto book = xlsx::Workbook::load(input);
    auto& first = book.sheet(0);
    // The edits run inside the walk's own callback. The later calls still read cell.row and
    // cell.column after the earlier ones have changed the sheet, so a walk has to keep its current
    // cell readable while the sheet is edited under it.
    first.walk([&](const xlsx::Cell& cell) {
        // Edit the cell, row and column the walk stands on, as the pass does.
        if (cell.coordinate() == "A3") {
            first.set_row_height(cell.row, 75);
            // Column 3 lies inside the stored range B:D. Setting it alone must leave three
            // records, 2, 3 and 4, with the outer two at the old width; the column checks below
            // look for exactly these.
            first.set_column_width(3, 19);
            first.add_picture(cell.row, cell.column, fx::make_png(40, 30), core::PictureFormat::Png,
                              133, 100);
            // Clearing the text must leave the cell's style and its hyperlink in place, and the
            // picture just anchored there as well. All three are checked after the save.
            first.set_cell_text(cell.row, cell.column, "");
        }
    });
    first.set_cell_text(2, 1, "new <&> text");
    // This width has no short decimal form. Reading back the identical double shows that the
    // number is written with enough digits.
    first.set_column_width(12, 8.428571428571429);
    auto& second = book.sheet(1);
    second.add_picture(3, 3, fx::make_png(20, 10), core::PictureFormat::Png, 59, 20);
    // Takes a path with non-ASCII characters, and the bytes come from the disk, unlike the picture
    // added just before. The file has to exist until save has run.
    second.add_picture_file(1, 1, picture_file, core::PictureFormat::Png, 64, 48);
    second.set_cell_text(5, 4, "brand new");
    second.set_cell_text(3, 3, "[下载图片失败], 原因: 404");
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
        book.sheet(i).set_view("A1", "A1", "A1");
    }
    // The chart sheet is third in the tab order, so index 1 means the same sheet to the workbook
    // here and to openpyxl, whose list of names includes the chart sheet.
    book.set_active_sheet(1);
    const auto output = dir / "输出 result.xlsx";
    book.save(output);
    // Saving goes to a new path, and the source file must stay as it was, byte for byte.
    EXPECT_EQ(fx::read_file(input), before);

    const json dump = fx::openpyxl_dump(output);
    const json original = fx::openpyxl_dump(input);
    EXPECT_EQ(dump["sheetnames"], json({"My Sheet", "数据 表", "Chart Sheet"}));
    EXPECT_EQ(dump["active"], 1);
    const json& s1 = dump["sheets"][0];
    const json& s2 = dump["sheets"][1];
    EXPECT_FALSE(s1["tab_selected"].get<bool>());
    EXPECT_TRUE(s2["tab_selected"].get<bool>());

    // openpyxl shows an empty cell with a hyperlink as holding the link's target; the stored cell
    // itself has no value left, only its style.
    EXPECT_EQ(s1["cells"]["A3"], "https://example.com/a.png");
    // This looks at the stored markup itself, since the dump cannot tell an empty linked cell from
    // one that holds the link's text. The style index 2 is kept, and the value and type are gone.
    EXPECT_NE(entry_map(output).at("xl/worksheets/sheet1.xml").find("<c r=\"A3\" s=\"2\"/>"),
              std::string::npos);
    EXPECT_EQ(s1["hyperlinks"]["A3"]["target"], "https://example.com/a.png");
    EXPECT_EQ(s1["hyperlinks"]["A4"]["location"], "'数据 表'!A1");
    EXPECT_EQ(s1["cells"]["A2"], "new <&> text");
    EXPECT_EQ(s1["comments"]["A2"], "a note");
    EXPECT_EQ(s1["cells"]["A1"], "名称");
    EXPECT_TRUE(s1["fonts_bold"].contains("A1"));
    EXPECT_EQ(s1["cells"]["C2"], "=B2*2");
    EXPECT_EQ(s1["row_heights"]["3"], 75.0);
    // The expected width is taken from the unedited file and not written as a constant, so the
    // test does not depend on how the fixture's writer rounds or pads widths.
    const json range_width =
        column_at(original["sheets"][0], 2)["width"];  // B:D as libxlsxwriter wrote it
    EXPECT_EQ(column_at(s1, 2)["width"], range_width);
    EXPECT_EQ(column_at(s1, 2)["max"], 2);
    EXPECT_EQ(column_at(s1, 3)["width"], 19.0);
    EXPECT_EQ(column_at(s1, 3)["max"], 3);
    EXPECT_EQ(column_at(s1, 4)["width"], range_width);
    EXPECT_EQ(column_at(s1, 4)["max"], 4);
    EXPECT_EQ(column_at(s1, 12)["width"], 8.428571428571429);
    EXPECT_EQ(s1["merged"], json({"E5:F6"}));
    EXPECT_EQ(s1["freeze"], "A2");
    EXPECT_EQ(s1["charts"], 1);
    // The size is asserted, not merely expected, because the lines below index into the array. One
    // picture was in the fixture and one was added.
    ASSERT_EQ(s1["images"].size(), 2u);
    // openpyxl lists one-cell anchors before two-cell anchors.
    EXPECT_EQ(s1["images"][1]["col"], 7);  // the picture libxlsxwriter put at H2
    const json& placed = s1["images"][0];
    EXPECT_EQ(placed["anchor"], "OneCellAnchor");
    // Anchors count from zero: the edited cell A3 is column 0, row 2. The zero offsets put the
    // picture exactly in the cell's top left corner.
    EXPECT_EQ(placed["col"], 0);
    EXPECT_EQ(placed["row"], 2);
    EXPECT_EQ(placed["col_off"], 0);
    EXPECT_EQ(placed["row_off"], 0);
    // Sizes are passed in pixels and stored in EMU, 9525 to a pixel at 96 dpi, so a width of 133
    // becomes 133 * 9525 = 1266825.
    EXPECT_EQ(placed["cx"], 133 * 9525);
    EXPECT_EQ(placed["cy"], 100 * 9525);

    ASSERT_EQ(s2["images"].size(), 2u);
    // The pictures come back in the order they were added: first C3 (column 2, row 2), then the
    // one from the file at A1. C3 gets a picture and a text, and keeps its link besides.
    EXPECT_EQ(s2["images"][0]["col"], 2);
    EXPECT_EQ(s2["images"][0]["row"], 2);
    EXPECT_EQ(s2["images"][0]["cx"], 59 * 9525);
    EXPECT_EQ(s2["images"][1]["col"], 0);
    EXPECT_EQ(s2["images"][1]["cy"], 48 * 9525);
    EXPECT_EQ(s2["cells"]["D5"], "brand new");
    EXPECT_EQ(s2["cells"]["C3"], "[下载图片失败], 原因: 404");
    EXPECT_EQ(s2["hyperlinks"]["C3"]["target"], "http://example.com/x.jpg");
    for (const json& sheet : {s1, s2}) {
        EXPECT_EQ(sheet["top_left"], "A1");
        EXPECT_EQ(sheet["selection"][0]["activeCell"], "A1");
        EXPECT_EQ(sheet["selection"][0]["sqref"], "A1");
    }
    EXPECT_EQ(dump["chartsheets"], json({"Chart Sheet"}));

    // Our own reader sees the same.
    auto again = xlsx::Workbook::load(output);
    // The emptied A3 is still reported by the walk, with kind Empty and its link attached. A
    // cleared cell with neither link nor style is not, as the strict document test shows.
    const auto cells = walk_all(again.sheet(0));
    EXPECT_EQ(cells.at("A3").kind, xlsx::CellKind::Empty);
    EXPECT_EQ(cells.at("A3").hyperlink->target, "https://example.com/a.png");
    EXPECT_EQ(cells.at("A2").value, "new <&> text");
}

// Makes one text edit and one picture edit, then checks that the entries outside a short list keep
// their compressed bytes, not just their content. Any new reason for the saver to rewrite a part
// shows up here as a failure naming that part.
TEST(XlsxSave, UntouchedEntriesAreCopiedAsStored) {
    TempDir dir;
    const auto input = dir / "rich.xlsx";
    fx::write_rich_workbook(input);
    auto book = xlsx::Workbook::load(input);
    // The new text may touch sheet2.xml and nothing else on its account. A shared string table, if
    // the fixture has one, is not on the list, so the text has to be stored in the cell itself.
    book.sheet(1).set_cell_text(1, 2, "changed");
    // Sheet 0 already has a drawing, so the new picture joins it and sheet1.xml needs no edit.
    // That is why the list below names the drawing and its relationships but not sheet1.xml.
    book.sheet(0).add_picture(9, 2, fx::make_png(5, 5), core::PictureFormat::Png, 5, 5);
    const auto output = dir / "out.xlsx";
    book.save(output);

    // These entries may differ; the loop skips them. Of the four, sheet2.xml is the one that is
    // separately required to differ.
    const std::set<std::string> changed = {"xl/worksheets/sheet2.xml", "xl/drawings/drawing1.xml",
                                           "xl/drawings/_rels/drawing1.xml.rels",
                                           "[Content_Types].xml"};
    std::map<std::string, fx::EntryInfo> after;
    // Keyed by name because the output may hold more entries than the input, such as the new
    // picture, and need not keep their order.
    for (auto& entry : fx::read_raw_entries(output)) {
        after[entry.name] = std::move(entry);
    }
    const auto inflated_before = entry_map(input);
    const auto inflated_after = entry_map(output);
    std::size_t compared = 0;
    for (const auto& entry : fx::read_raw_entries(input)) {
        // The check for loss comes before the skip, so even an entry that may change has to be
        // present in the output. The assertion also guards the lookups with at() below.
        ASSERT_TRUE(after.count(entry.name)) << entry.name << " is lost";
        if (changed.count(entry.name)) {
            continue;
        }
        EXPECT_EQ(inflated_after.at(entry.name), inflated_before.at(entry.name)) << entry.name;
        // Equal raw bytes mean the entry was copied as compressed data. Inflating and deflating
        // again could give the same content with different bytes, and the content check above
        // would miss that.
        EXPECT_EQ(after[entry.name].raw, entry.raw) << entry.name << " was re-compressed";
        EXPECT_EQ(after[entry.name].method, entry.method) << entry.name;
        ++compared;
    }
    // Guards against an empty proof: if the fixture shrank or the list of changes grew too far,
    // the loop could pass while comparing hardly anything.
    EXPECT_GT(compared, 15u);
    EXPECT_NE(inflated_after.at("xl/worksheets/sheet2.xml"),
              inflated_before.at("xl/worksheets/sheet2.xml"));
    // The chart, the chart sheet and the existing picture survive.
    EXPECT_TRUE(inflated_after.count("xl/charts/chart1.xml"));
    EXPECT_TRUE(inflated_after.count("xl/charts/chart2.xml"));
    EXPECT_TRUE(inflated_after.count("xl/media/image1.png"));
    EXPECT_EQ(inflated_after.at("xl/media/image1.png"), inflated_before.at("xl/media/image1.png"));

    // A save without edits writes the same parts.
    auto plain = xlsx::Workbook::load(input);
    const auto copy = dir / "copy.xlsx";
    plain.save(copy);
    // Map equality also rules out added or dropped entries, which the loop over the input's
    // entries cannot see on the output's side.
    EXPECT_EQ(entry_map(copy), inflated_before);
}

TEST(XlsxSave, PicturesJoinAnExistingDrawingWithUniqueIdsAndNames) {
    TempDir dir;
    const auto input = dir / "rich.xlsx";
    fx::write_rich_workbook(input);
    auto book = xlsx::Workbook::load(input);
    for (std::uint32_t row = 10; row < 13; ++row) {
        // The row also serves as the picture's height, so the three pictures differ (3x10, 3x11
        // and 3x12). Equal bytes would share one media part and upset the media count below.
        book.sheet(0).add_picture(row, 1, fx::make_png(3, row), core::PictureFormat::Png, 3, row);
    }
    // The explicit length of 43 is needed because the data contains zero bytes, which would end a
    // plain C string. The literal is split before "D" because D is a hex digit and would otherwise
    // be read as part of the preceding \x02 escape.
    const std::string gif(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
        "\x00\x00"
        "\x00\x00\x01\x00\x01\x00\x00\x02\x02"
        "D\x01\x00;",
        43);
    // The second sheet has no drawing yet, so this creates one. It also brings in a file extension
    // that the content types must now declare.
    book.sheet(1).add_picture(2, 2, gif, core::PictureFormat::Gif, 1, 1);
    const auto output = dir / "out.xlsx";
    book.save(output);
    const auto entries = entry_map(output);

    const std::string& drawing = entries.at("xl/drawings/drawing1.xml");
    std::multiset<std::string> ids;
    // Collects the text between the quotes after each match; 10 is the length of the search text
    // cNvPr id=". A multiset keeps duplicates, so its size is the number of objects, and comparing
    // it with a plain set reveals repeated ids.
    for (std::size_t at = drawing.find("cNvPr id=\""); at != std::string::npos;
         at = drawing.find("cNvPr id=\"", at + 1)) {
        ids.insert(drawing.substr(at + 10, drawing.find('"', at + 10) - at - 10));
    }
    EXPECT_EQ(ids.size(), 5u);  // picture, chart frame, three new pictures
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_NE(drawing.find("graphicFrame"), std::string::npos);  // the chart is still there

    std::size_t media = 0;
    for (const auto& [name, content] : entries) {
        // rfind with position 0 is a prefix test, and the resulting bool adds 0 or 1. The expected
        // total of 5 is the fixture's picture, three new PNGs and one GIF.
        media += name.rfind("xl/media/", 0) == 0;
    }
    EXPECT_EQ(media, 5u);
    const std::string& types = entries.at("[Content_Types].xml");
    EXPECT_NE(types.find("Extension=\"gif\""), std::string::npos);
    // The first and the last occurrence are the same, so png is declared at most once. Repeating a
    // Default for one extension would make the package invalid.
    EXPECT_EQ(types.find("Extension=\"png\""), types.rfind("Extension=\"png\""));
    EXPECT_NE(types.find("/xl/drawings/drawing3.xml"),
              std::string::npos);  // drawing2 is the chart sheet's
    const json dump = fx::openpyxl_dump(output);
    EXPECT_EQ(dump["sheets"][0]["images"].size(), 4u);
    EXPECT_EQ(dump["sheets"][0]["charts"], 1);
    EXPECT_EQ(dump["sheets"][1]["images"].size(), 1u);
    EXPECT_EQ(dump["sheets"][1]["images"][0]["format"], "gif");
}

// Walks the tags from the worksheet root with a depth counter. The root is met at depth 0 and
// raises it to 1; a tag met at depth 1 is a direct child. In <sheetData><row/></sheetData>,
// sheetData is recorded at depth 1, row is met at depth 2 and skipped, and the closing tag returns
// to 1. It needs unprefixed markup without comments, CDATA or a > inside attribute values.
std::vector<std::string> child_order(const std::string& xml) {
    // Names of the worksheet's direct children, in order.
    std::vector<std::string> names;
    int depth = 0;
    for (std::size_t at = xml.find("<worksheet"); at != std::string::npos;
         at = xml.find('<', at + 1)) {
        // A processing instruction has no closing tag, so counting it would leave the depth one
        // too high for the rest of the document.
        if (xml.compare(at, 2, "<?") == 0) {
            continue;
        }
        const bool closing = xml[at + 1] == '/';
        const std::size_t end = xml.find('>', at);
        const bool self_closing = xml[end - 1] == '/';
        if (closing) {
            --depth;
            continue;
        }
        if (depth == 1) {
            // The name ends at the first space, slash or >, which covers <drawing r:id="...">,
            // <row/> and <sheetData> alike.
            names.push_back(xml.substr(at + 1, xml.find_first_of(" />", at) - at - 1));
        }
        // A self-closing element has no closing tag to lower the depth again, so it must not raise
        // it either.
        if (!self_closing) {
            ++depth;
        }
    }
    return names;
}

// Starts from a sheet that lacks sheetViews, cols and drawing but has neighbours on both sides of
// where they belong. The schema fixes the order of a worksheet's children, so an element that is
// merely appended would make the file invalid.
TEST(XlsxSave, AddedElementsFollowTheWorksheetOrder) {
    TempDir dir;
    const auto input = dir / "bare.xlsx";
    const std::string sheet = fx::worksheet_xml(
        "<dimension ref=\"A1:C3\"/><sheetFormatPr defaultRowHeight=\"15\"/>"
        "<sheetData><row r=\"2\" spans=\"2:2\"><c r=\"B2\" s=\"1\" t=\"s\"><v>0</v></c></row>"
        "<row r=\"3\"/></sheetData>"
        "<hyperlinks><hyperlink ref=\"B2\" location=\"Sheet1!A1\"/></hyperlinks>"
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
        "footer=\"0.3\"/>"
        "<tableParts count=\"0\"/>");
    const std::string sst =
        "<sst "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>b2</t></si></"
        "sst>";
    fx::write_package(input, fx::minimal_package(sheet, sst));
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    // The three edits here and below that need a new child are set_view, set_column_width and
    // add_picture. They are called in an order that differs from the schema's for the drawing's
    // neighbours, so position must come from the element's kind.
    ws.set_view("B2", "B2", "B2:C3");
    ws.set_column_width(2, 30);
    // Row 1 is not stored and has to be created before row 2, while row 3 exists as an empty
    // element and only gains a height.
    ws.set_row_height(1, 20);
    ws.set_row_height(3, 22.5);
    ws.set_cell_text(2, 2, "");
    // The stored row says spans="2:2". A new cell in column 5 makes that claim false, so the
    // attribute must be gone from the saved markup, as checked below.
    ws.set_cell_text(2, 5, "E2");
    // Comes after the edits to rows 2 and 3 on purpose of position: A1 belongs before both, so
    // rows and cells have to be placed by number and not by the order of calls.
    ws.set_cell_text(1, 1, "A1");
    ws.set_cell_text(4, 1, "A4");
    ws.add_picture(1, 1, fx::make_png(2, 2), core::PictureFormat::Png, 2, 2);
    book.set_active_sheet(0);
    std::map<std::string, std::string> seen;
    // This walk runs before any save, so edits have to be visible in memory. The map sorts by
    // coordinate text and says nothing about visiting order; the last check of the test covers
    // that.
    ws.walk([&](const xlsx::Cell& cell) { seen[cell.coordinate()] = cell.value; });
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"A1", "A1"}, {"B2", ""}, {"E2", "E2"}, {"A4", "A4"}}));
    const auto output = dir / "out.xlsx";
    book.save(output);

    const std::string xml = entry_map(output).at("xl/worksheets/sheet1.xml");
    // sheetViews lands between dimension and sheetFormatPr, cols before sheetData, and drawing
    // between pageMargins and tableParts. The six children that were there keep their own order.
    EXPECT_EQ(child_order(xml), (std::vector<std::string>{
                                    "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData",
                                    "hyperlinks", "pageMargins", "drawing", "tableParts"}));
    EXPECT_NE(xml.find("<c r=\"B2\" s=\"1\"/>"), std::string::npos)
        << xml;  // value gone, style kept
    EXPECT_EQ(xml.find("spans"), std::string::npos);
    const json dump = fx::openpyxl_dump(output);
    const json& s = dump["sheets"][0];
    EXPECT_EQ(s["cells"], json({{"A1", "A1"},
                                {"B2", "Sheet1!A1"},
                                {"E2", "E2"},
                                {"A4", "A4"}}));  // B2: openpyxl shows the link
    EXPECT_EQ(s["row_heights"]["1"], 20.0);
    EXPECT_EQ(s["row_heights"]["3"], 22.5);
    EXPECT_EQ(column_at(s, 2)["width"], 30.0);
    EXPECT_EQ(s["top_left"], "B2");
    EXPECT_EQ(s["selection"][0]["activeCell"], "B2");
    EXPECT_EQ(s["selection"][0]["sqref"], "B2:C3");
    EXPECT_TRUE(s["tab_selected"].get<bool>());
    EXPECT_EQ(s["images"].size(), 1u);
    EXPECT_EQ(s["hyperlinks"]["B2"]["location"], "Sheet1!A1");

    // Our walk sees the edits, in row-major order.
    auto again = xlsx::Workbook::load(output);
    std::vector<std::string> order;
    again.sheet(0).walk([&](const xlsx::Cell& cell) { order.push_back(cell.coordinate()); });
    // Row 3 has a height but no cell, so the walk passes over it. E2 comes before A4 because rows
    // are visited first, then columns.
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B2", "E2", "A4"}));
}

// Changing columns inside a <col> range splits it; every piece keeps the range's settings.
TEST(XlsxSave, ColumnRangesSplitAroundChangedColumns) {
    TempDir dir;
    const auto input = dir / "cols.xlsx";
    fx::write_package(
        input, fx::minimal_package(fx::worksheet_xml(
                   "<cols><col min=\"1\" max=\"5\" width=\"9\" style=\"1\" customWidth=\"1\"/>"
                   "<col min=\"9\" max=\"9\" width=\"4\" hidden=\"1\"/></cols>"
                   "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>")));
    auto book = xlsx::Workbook::load(input);
    // The columns cover the different cases: 1 and 5 are the ends of the stored range 1 to 5, 3 is
    // inside it, 7 falls in a gap, 9 has a record of its own, and 12 lies past the last record.
    // The widths end in .5, which a double holds exactly, so they can be compared as text.
    for (const std::uint32_t column : {1u, 3u, 5u, 7u, 9u, 12u}) {
        book.sheet(0).set_column_width(column, column + 0.5);
    }
    const auto output = dir / "out.xlsx";
    book.save(output);
    const std::string xml = entry_map(output).at("xl/worksheets/sheet1.xml");
    // Columns 2 and 4 are what remains of the range and keep width 9. Columns 7 and 12 are new and
    // get no style, since no range covered them. Column 9 stays hidden while its width changes.
    // The text is compared whole, so attribute order counts as well.
    const std::string expected =
        "<cols><col min=\"1\" max=\"1\" width=\"1.5\" style=\"1\" customWidth=\"1\"/>"
        "<col min=\"2\" max=\"2\" width=\"9\" style=\"1\" customWidth=\"1\"/>"
        "<col min=\"3\" max=\"3\" width=\"3.5\" style=\"1\" customWidth=\"1\"/>"
        "<col min=\"4\" max=\"4\" width=\"9\" style=\"1\" customWidth=\"1\"/>"
        "<col min=\"5\" max=\"5\" width=\"5.5\" style=\"1\" customWidth=\"1\"/>"
        "<col min=\"7\" max=\"7\" width=\"7.5\" customWidth=\"1\"/>"
        "<col min=\"9\" max=\"9\" width=\"9.5\" hidden=\"1\" customWidth=\"1\"/>"
        "<col min=\"12\" max=\"12\" width=\"12.5\" customWidth=\"1\"/></cols>";
    EXPECT_NE(xml.find(expected), std::string::npos) << xml;
    const json dump = fx::openpyxl_dump(output);
    EXPECT_EQ(column_at(dump["sheets"][0], 4)["width"], 9.0);
    EXPECT_EQ(column_at(dump["sheets"][0], 7)["width"], 7.5);
}

// Worksheets whose elements carry a prefix get new elements with the same prefix.
TEST(XlsxSave, PrefixedWorksheetMarkup) {
    TempDir dir;
    const auto input = dir / "prefixed.xlsx";
    // The root binds x to the spreadsheet namespace and sets no default one. A new element written
    // without the prefix would be in no namespace, and readers would not recognise it.
    const std::string sheet =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\" "
        "t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c></x:row>"
        "</x:sheetData></x:worksheet>";
    fx::write_package(input, fx::minimal_package(sheet));
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    // Replaces the text of a stored cell, while the next call needs a new row and a new cell. Both
    // paths have to write the prefix.
    ws.set_cell_text(1, 1, "b");
    ws.set_cell_text(2, 2, "c");
    ws.set_column_width(2, 10);
    ws.set_view("A1", "A1", "A1");
    ws.add_picture(1, 1, fx::make_png(1, 1), core::PictureFormat::Png, 1, 1);
    const auto output = dir / "out.xlsx";
    book.save(output);
    const std::string xml = entry_map(output).at("xl/worksheets/sheet1.xml");
    // The root does not bind r either, so the drawing element declares it for itself. The sheet
    // had no relationships before, which makes the first id rId1.
    const std::string drawing_tag =
        "<x:drawing "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "r:id=\"rId1\"/>";
    // The list holds plain pointers, so drawing_tag has to stay alive through the loop. The last
    // tags of the cell are matched along with its text, which shows that the closing tags carry
    // the prefix too.
    for (const char* expected :
         {"<x:sheetViews><x:sheetView", "<x:cols><x:col min=\"2\"", "<x:row r=\"2\"><x:c r=\"B2\"",
          "<x:is><x:t xml:space=\"preserve\">b</x:t></x:is></x:c>", drawing_tag.c_str()}) {
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
    }
    auto again = xlsx::Workbook::load(output);
    std::map<std::string, std::string> cells;
    again.sheet(0).walk([&](const xlsx::Cell& cell) { cells[cell.coordinate()] = cell.value; });
    EXPECT_EQ(cells, (std::map<std::string, std::string>{{"A1", "b"}, {"B2", "c"}}));
}

// Saves the same input with the last and then the first sheet active. Both directions matter: the
// old selection must be cleared as well as the new one set, or a program would open the sheets as
// a group and edit them together.
TEST(XlsxSave, ActiveSheetIsTheOnlyTabSelected) {
    TempDir dir;
    const auto input = dir / "three.xlsx";
    // The sheet names include a non-ASCII one and one with leading and trailing spaces, which must
    // come back untrimmed.
    fx::write_workbook(
        input, {{"一", {fx::text(1, 1, "a")}}, {"Two Words", {}}, {" 3 ", {fx::number(2, 2, 1)}}});
    for (std::size_t active : {2u, 0u}) {
        auto book = xlsx::Workbook::load(input);
        book.set_active_sheet(active);
        // Each round needs its own file name because save refuses to replace an existing file.
        const auto output = dir / ("out" + std::to_string(active) + ".xlsx");
        book.save(output);
        const json dump = fx::openpyxl_dump(output);
        EXPECT_EQ(dump["active"], active);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(dump["sheets"][i]["tab_selected"], i == active) << i;
        }
        EXPECT_EQ(dump["sheetnames"], json({"一", "Two Words", " 3 "}));
    }
    auto book = xlsx::Workbook::load(input);
    // The index counts from zero, so with three sheets 2 is the last one accepted and 3 is the
    // first refused.
    EXPECT_THROW(book.set_active_sheet(3), xlsx::Error);
}

// Pairs refused arguments with accepted ones next to the limit where it can, so a limit that moves
// by one in either direction is noticed. Refusals are thrown by the edit call itself and do not
// wait for the save.
TEST(XlsxEdit, RefusesBadArguments) {
    TempDir dir;
    const auto input = dir / "one.xlsx";
    fx::write_workbook(input, {{"S", {fx::text(1, 1, "a")}}});
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    const std::string png = fx::make_png(1, 1);
    // The bytes must begin with the signature of the format named in the call. Real PNG bytes
    // declared as JPEG are refused, and so is a GIF signature declared as PNG.
    EXPECT_THROW(ws.add_picture(1, 1, png, core::PictureFormat::Jpeg, 1, 1), xlsx::Error);
    EXPECT_THROW(ws.add_picture(1, 1, "GIF89a", core::PictureFormat::Png, 1, 1), xlsx::Error);
    // A format spreadsheet programs do not show is refused, even with its own signature.
    EXPECT_THROW(ws.add_picture(1, 1, "RIFF", core::PictureFormat::Webp, 1, 1), xlsx::Error);
    EXPECT_THROW(ws.add_picture(1, 1, png, core::PictureFormat::Png, -1, 1), xlsx::Error);
    // Zero is an accepted size, while the negative one above is not.
    EXPECT_NO_THROW(ws.add_picture(1, 1, png, core::PictureFormat::Png, 0, 100));
    EXPECT_NO_THROW(ws.add_picture(1, 2, "\xFF\xD8\xFF\xE0", core::PictureFormat::Jpeg, 1, 1));
    // Two bytes are enough here: the check covers the signature and does not decode the picture.
    EXPECT_NO_THROW(ws.add_picture(1, 3, "BM", core::PictureFormat::Bmp, 1, 1));
    // A missing file is reported at once. One that disappears after this call is reported by save,
    // as the test of failed saves shows.
    EXPECT_THROW(ws.add_picture_file(1, 1, dir / "missing.png", core::PictureFormat::Png, 1, 1),
                 xlsx::Error);
    // Rows and columns count from 1. The limits are row 1048576 and column 16384 (XFD), and the
    // calls below go one past each.
    EXPECT_THROW(ws.set_cell_text(0, 1, "x"), xlsx::Error);
    EXPECT_THROW(ws.set_cell_text(1, 16385, "x"), xlsx::Error);
    EXPECT_THROW(ws.set_cell_text(1048577, 1, "x"), xlsx::Error);
    // One character over the limit of 32767 is refused, not cut. Callers with longer text pass it
    // through fit_cell_text first.
    EXPECT_THROW(ws.set_cell_text(1, 1, std::string(32768, 'x')), xlsx::Error);
    EXPECT_NO_THROW(ws.set_cell_text(1, 1, std::string(32767, 'x')));
    EXPECT_THROW(ws.set_row_height(1, -1), xlsx::Error);
    // Comparisons with NaN are false, so a plain test for a negative width would let it through;
    // it needs a check of its own.
    EXPECT_THROW(ws.set_column_width(1, std::nan("")), xlsx::Error);
    // Row 0 does not exist, and the range in the next call has no second corner. Both would
    // otherwise end up as invalid references in the saved sheet.
    EXPECT_THROW(ws.set_view("A0", "A1", "A1"), xlsx::Error);
    EXPECT_THROW(ws.set_view("A1", "A1", "A1:"), xlsx::Error);
    EXPECT_THROW(book.sheet(1), xlsx::Error);
}

TEST(XlsxEdit, FitCellTextCutsAtACharacterBoundaryToWhatACellTakes) {
    TempDir dir;
    const auto input = dir / "one.xlsx";
    fx::write_workbook(input, {{"S", {fx::text(1, 1, "a")}}});
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    // One unit short of the limit. The cases below add to it or trim it to place a character
    // exactly at, or just over, the edge.
    const std::string a(xlsx::MAX_CELL_TEXT - 1, 'a');
    // The limit counts UTF-16 units after escaping, while kept_bytes counts UTF-8 bytes of the
    // input. With M for the limit, "escape over" has M-6 letters plus 7 for the escape, M+1 in
    // total, so the control character goes and M-6 bytes stay. "Escape up to" has M-7 letters plus
    // 7, exactly M, so the control character stays as one byte, again M-6 bytes, and the "b" goes.
    struct Case {
        const char* name;
        std::string text;
        std::size_t kept_bytes;
    } cases[] = {
        {"fits", "short text", 10},
        {"ascii over", std::string(40000, 'a'), xlsx::MAX_CELL_TEXT},
        {"chinese over",
         [] {
             // This character takes three bytes in UTF-8 but one unit of the limit, hence the
             // expected size of three times the limit. Counting bytes would cut it to a third of
             // that.
             std::string t;
             for (int i = 0; i < 40000; ++i) {
                 t += "中";
             }
             return t;
         }(),
         3 * xlsx::MAX_CELL_TEXT},
        // One unit left: a character beyond the basic plane takes two.
        {"astral at the edge", a + "\xF0\x9F\x98\x80", a.size()},
        // A control character is stored as the 7-character escape "_x0001_": here it would
        // end one unit over, there it ends right at the limit and only the "b" goes.
        {"escape over the edge", a.substr(5) + "\x01", a.size() - 5},
        {"escape up to the edge", a.substr(6) + "\x01" + "b", a.size() - 5},
    };
    for (const Case& c : cases) {
        const std::string fitted = xlsx::fit_cell_text(c.text);
        EXPECT_EQ(fitted.size(), c.kept_bytes) << c.name;
        // The result must be a leading part of the input as given: text is cut, and the escapes
        // are counted but not written into it.
        EXPECT_EQ(c.text.compare(0, fitted.size(), fitted), 0) << c.name;
        // set_cell_text has to accept what fit_cell_text returns. If the two ever counted
        // differently, a fitted text could still be refused.
        EXPECT_NO_THROW(ws.set_cell_text(1, 1, fitted)) << c.name;
    }
}

// Control characters and broken UTF-8 must not make the saved XML malformed.
TEST(XlsxEdit, TextIsStoredSafely) {
    TempDir dir;
    const auto input = dir / "one.xlsx";
    fx::write_workbook(input, {{"S", {fx::text(1, 1, "a")}}});
    auto book = xlsx::Workbook::load(input);
    // The length of 31 takes in the zero byte at the end, which a plain literal would lose. The
    // text mixes a control character, a byte that is invalid in UTF-8, words that look like an
    // escape, and ]]>, which XML does not allow unescaped in text.
    book.sheet(0).set_cell_text(1, 1, std::string("bell\x07 bad\xFF end _x0041_ ]]> \"q\"\0", 31));
    const auto output = dir / "out.xlsx";
    book.save(output);
    // Parsing by an independent reader is itself part of the check, since malformed XML would fail
    // here before any value is compared.
    const json dump = fx::openpyxl_dump(output);
    const std::string value = dump["sheets"][0]["cells"]["A1"];
    EXPECT_EQ(value.rfind("bell", 0), 0u);
    // These three bytes are U+FFFD, the replacement character, which takes the place of the
    // invalid \xFF so that the part stays valid UTF-8.
    EXPECT_NE(value.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(value.find("]]> \"q\""), std::string::npos);
}

// Provokes failures at different points of a save: the target cannot be created, or a picture's
// source is gone. The folder must then hold the input alone, with no partial or temporary file.
TEST(XlsxSave, FailuresLeaveNoFileBehind) {
    TempDir dir;
    const auto input = dir / "one.xlsx";
    fx::write_workbook(input, {{"S", {fx::text(1, 1, "a")}}});
    const std::string before = fx::read_file(input);
    // Refusals of the file system carry its reason, for the caller's advice.
    auto save_refusal = [&](const std::filesystem::path& target) {
        auto book = xlsx::Workbook::load(input);
        try {
            book.save(target);
        } catch (const xlsx::SaveError& e) {
            return e.code();
        }
        ADD_FAILURE() << "saved to " << target;
        return std::error_code();
    };
    EXPECT_EQ(save_refusal(dir / "no such folder" / "out.xlsx"),
              std::errc::no_such_file_or_directory);
#ifndef _WIN32
    // Not even root may create a file in /sys.
    const std::error_code refused = save_refusal("/sys/veltrano-out.xlsx");
    // Which refusal comes back depends on how the system mounts this folder and on the user's
    // rights, so the three likely codes are accepted.
    EXPECT_TRUE(refused == std::errc::permission_denied ||
                refused == std::errc::operation_not_permitted ||
                refused == std::errc::read_only_file_system)
        << refused.message();
#endif
    {
        const auto picture = dir / "p.png";
        {
            std::ofstream out(picture, std::ios::binary);
            out << fx::make_png(2, 2);
        }
        auto book = xlsx::Workbook::load(input);
        book.sheet(0).add_picture_file(1, 1, picture, core::PictureFormat::Png, 2, 2);
        // The picture exists when it is added and is gone when the workbook is saved. This pins
        // down that save needs the file, and that its absence ends in an error and not in a
        // workbook without the picture.
        std::filesystem::remove(picture);
        EXPECT_THROW(book.save(dir / "out.xlsx"), xlsx::Error);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    // The one picture file made here was removed above, so whatever else is listed would come from
    // a failed save. With a single name expected, the unspecified order of a directory listing
    // does not matter.
    EXPECT_EQ(left, std::vector<std::string>{"one.xlsx"});
    EXPECT_EQ(fx::read_file(input), before);

    // A save never replaces a file, the input least of all.
    auto book = xlsx::Workbook::load(input);
    book.sheet(0).set_cell_text(1, 1, "b");
    // The workbook was loaded from this very path and has a pending edit. Refusing leaves the
    // source usable for another attempt.
    EXPECT_THROW(book.save(input), xlsx::Error);
    EXPECT_EQ(fx::read_file(input), before);
}

// Runs the usual edits on a file saved by a different program, to show that reading and editing do
// not depend on the habits of the writers behind the generated fixtures.
TEST(XlsxEdit, WorkbookWrittenByLibreOffice) {
    TempDir dir;
    const std::filesystem::path input = std::filesystem::path(XLSX_TEST_DATA) / "libreoffice.xlsx";
    const std::string before = fx::read_file(input);
    xlsx::Workbook book = xlsx::Workbook::load(input);
    EXPECT_EQ(book.sheet_titles(), (std::vector<std::string>{"商品 列表", "Second"}));

    xlsx::Worksheet& sheet = book.sheet(0);
    EXPECT_EQ(sheet.max_row(), 6u);
    EXPECT_EQ(sheet.max_column(), 3u);
    // Taken before the edits. The copy is used again at the end to show that the formula in B5
    // came through unchanged.
    const auto cells = walk_all(sheet);
    // The two kinds of link cell: B2 holds the address as its text, while B3 shows other words and
    // keeps the address in a hyperlink. They behave differently once cleared.
    EXPECT_EQ(cells.at("B2").value, "http://127.0.0.1:18931/photo.jpg");
    EXPECT_EQ(cells.at("B3").value, "查看图片");
    ASSERT_TRUE(cells.at("B3").hyperlink);
    EXPECT_EQ(cells.at("B3").hyperlink->target, "http://127.0.0.1:18931/logo.png");
    EXPECT_EQ(cells.at("B5").kind, xlsx::CellKind::Formula);
    // A formula's value is its source text with a leading equals sign, not its computed result.
    EXPECT_TRUE(cells.at("B5").value.starts_with("=CONCATENATE("));
    EXPECT_EQ(cells.at("C1").kind, xlsx::CellKind::Number);

    // What a pass does to a link cell and at its close.
    sheet.set_row_height(2, 75);
    sheet.set_column_width(2, 19.0);
    sheet.add_picture(2, 2, fx::make_png(8, 6), core::PictureFormat::Png, 133, 100);
    sheet.set_cell_text(2, 2, "");
    sheet.set_cell_text(3, 2, "");
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
        book.sheet(i).set_view("A1", "A1", "A1");
    }
    book.set_active_sheet(0);
    const std::filesystem::path output = dir / "out.xlsx";
    book.save(output);
    EXPECT_EQ(fx::read_file(input), before);

    const json dump = fx::openpyxl_dump(output);
    const json& s = dump["sheets"][0];
    ASSERT_EQ(s["images"].size(), 1u);
    EXPECT_EQ(s["images"][0]["anchor"], "OneCellAnchor");
    EXPECT_EQ(s["images"][0]["col"], 1);
    EXPECT_EQ(s["images"][0]["row"], 1);
    EXPECT_EQ(s["images"][0]["cx"], 133 * 9525);
    EXPECT_EQ(s["images"][0]["cy"], 100 * 9525);
    EXPECT_EQ(s["row_heights"]["2"], 75.0);
    EXPECT_EQ(s["column_widths"]["B"], 19.0);
    // B2 has nothing left once its text is cleared, so it is not among the stored cells. B3 stays,
    // with a null value, because its hyperlink remains.
    EXPECT_FALSE(s["stored_cells"].contains("B2"));
    EXPECT_TRUE(s["stored_cells"]["B3"]["value"].is_null());
    EXPECT_EQ(s["stored_cells"]["B3"]["hyperlink"]["target"], "http://127.0.0.1:18931/logo.png");
    EXPECT_EQ(s["stored_cells"]["B5"]["value"], cells.at("B5").value);
    EXPECT_EQ(s["stored_cells"]["C1"]["value"], 3.5);
}

// --- strict documents and shared drawings ------------------------------------------------------

const char* const XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// The package's own relationships namespace is the same in the strict and the transitional form,
// so it is fixed here. Only the base of the relationship types differs, and callers pass that in.
const char* const PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";

// Builds a relationships part from triples of id, type and target. The type is appended directly
// to type_base, so the base has to end in a slash. Values go in unescaped and must not contain
// markup characters or quotes.
std::string relationships(const std::string& type_base,
                          const std::vector<std::array<std::string, 3>>& rels) {
    std::string xml = std::string(XML_HEAD) + "<Relationships xmlns=\"" + PACKAGE_RELS + "\">";
    for (const auto& [id, type, target] : rels) {
        xml += "<Relationship Id=\"" + id + "\" Type=\"" + type_base + type + "\" Target=\"" +
               target + "\"/>";
    }
    return xml + "</Relationships>";
}

// One sheet in the strict form: purl.oclc.org namespaces everywhere, and a sheet root that binds
// no relationships prefix, so that the drawing reference we add must declare the strict one.
std::vector<std::pair<std::string, std::string>> strict_package() {
    const std::string main = "http://purl.oclc.org/ooxml/spreadsheetml/main";
    const std::string rels = "http://purl.oclc.org/ooxml/officeDocument/relationships";
    // Content types are the same in both forms, so this part does not use the strict names. No
    // picture type is declared; adding a PNG has to bring its own declaration.
    const std::string types =
        std::string(XML_HEAD) +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>";
    const std::string workbook = std::string(XML_HEAD) + "<workbook xmlns=\"" + main +
                                 "\" xmlns:r=\"" + rels +
                                 "\"><sheets><sheet name=\"严格\" sheetId=\"1\" r:id=\"rId1\"/>"
                                 "</sheets></workbook>";
    // The cell has an inline text and neither a style nor a hyperlink, so clearing it later leaves
    // nothing to report. pageMargins is there so that a drawing has to be placed after it.
    const std::string sheet =
        std::string(XML_HEAD) + "<worksheet xmlns=\"" + main +
        "\"><sheetData><row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>https://example.com/a.png"
        "</t></is></c></row></sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" "
        "bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>";
    return {
        {"[Content_Types].xml", types},
        {"_rels/.rels", relationships(rels + "/", {{"rId1", "officeDocument", "xl/workbook.xml"}})},
        {"xl/workbook.xml", workbook},
        {"xl/_rels/workbook.xml.rels",
         relationships(rels + "/", {{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml", sheet}};
}

// Every part that the added picture creates or extends has to use the strict names as well. A mix
// of both forms in one document is what the checks below rule out for the sheet, the drawing and
// their relationships.
TEST(XlsxSave, StrictDocumentGetsStrictAdditions) {
    TempDir dir;
    const auto input = dir / "strict.xlsx";
    fx::write_package(input, strict_package());
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    ASSERT_EQ(walk_all(ws).at("B2").value, "https://example.com/a.png");
    ws.set_row_height(2, 75);
    ws.set_column_width(2, 19);
    ws.add_picture(2, 2, fx::make_png(4, 3), core::PictureFormat::Png, 133, 100);
    ws.set_cell_text(2, 2, "");
    ws.set_view("A1", "A1", "A1");
    book.set_active_sheet(0);
    const auto output = dir / "out.xlsx";
    book.save(output);

    const auto entries = entry_map(output);
    // The search text goes as far as officeDocument because a relationships part rightly names the
    // same host in its package namespace. The host alone would match there even when the types are
    // strict.
    const std::string transitional = "schemas.openxmlformats.org/officeDocument";
    const std::string& sheet = entries.at("xl/worksheets/sheet1.xml");
    EXPECT_EQ(sheet.find(transitional), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<drawing xmlns:r=\"http://purl.oclc.org/ooxml/officeDocument/"
                         "relationships\" r:id=\"rId1\"/>"),
              std::string::npos)
        << sheet;
    const std::string& drawing = entries.at("xl/drawings/drawing1.xml");
    EXPECT_NE(drawing.find("http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing"),
              std::string::npos);
    // Unlike a relationships part, a drawing has no use for the package namespace, so here the
    // host name must not appear at all.
    EXPECT_EQ(drawing.find("schemas.openxmlformats.org"), std::string::npos) << drawing;
    for (const char* rels :
         {"xl/worksheets/_rels/sheet1.xml.rels", "xl/drawings/_rels/drawing1.xml.rels"}) {
        EXPECT_NE(entries.at(rels).find("http://purl.oclc.org/ooxml/officeDocument/relationships/"),
                  std::string::npos)
            << rels;
        EXPECT_EQ(entries.at(rels).find(transitional), std::string::npos) << rels;
    }
    auto again = xlsx::Workbook::load(output);
    // The cleared cell had no style and no link, so the walk of the saved file does not visit it,
    // in contrast to the linked cells of the other tests.
    EXPECT_EQ(walk_all(again.sheet(0)).count("B2"), 0u);
}

// Two sheets whose relationships lead to the same drawing part: each sheet's pictures join that
// one part, with ids and relationships that stay unique across both.
TEST(XlsxSave, SheetsSharingOneDrawingBothAddToIt) {
    TempDir dir;
    const auto input = dir / "shared.xlsx";
    const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // The same markup serves both sheets. Each resolves rId1 through its own relationships part,
    // and both of those lead to drawing1.xml.
    const std::string sheet = fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData><drawing "
        "r:id=\"rId1\"/>");
    // The drawing starts with object id 2 and relationship rId1 in use. New pictures must avoid
    // both, whichever sheet they are added through.
    const std::string drawing =
        std::string(XML_HEAD) +
        "<xdr:wsDr "
        "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\""
        " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
        rels +
        "\"><xdr:oneCellAnchor><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>3"
        "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"9525\" cy=\"9525\"/><xdr:pic>"
        "<xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"Picture 1\"/><xdr:cNvPicPr/></xdr:nvPicPr>"
        "<xdr:blipFill><a:blip r:embed=\"rId1\"/></xdr:blipFill><xdr:spPr/></xdr:pic>"
        "<xdr:clientData/></xdr:oneCellAnchor></xdr:wsDr>";
    auto entries = fx::minimal_package(
        sheet, {}, relationships(rels + "/", {{"rId1", "drawing", "../drawings/drawing1.xml"}}));
    // Patches the minimal package into one with two sheets by inserting before the closing tags.
    // If a tag were not found, insert would throw at npos, so a changed fixture stops the test
    // instead of leaving the package half built.
    for (auto& [name, content] : entries) {
        if (name == "xl/workbook.xml") {
            const auto at = content.find("</sheets>");
            // The id rId9 keeps clear of the low ids in the minimal package. It has to match the
            // relationship inserted into workbook.xml.rels below.
            content.insert(at, "<sheet name=\"Sheet2\" sheetId=\"2\" r:id=\"rId9\"/>");
        } else if (name == "xl/_rels/workbook.xml.rels") {
            const auto at = content.find("</Relationships>");
            content.insert(at, "<Relationship Id=\"rId9\" Type=\"" + rels +
                                   "/worksheet\" Target=\"worksheets/sheet2.xml\"/>");
        } else if (name == "[Content_Types].xml") {
            const auto at = content.find("</Types>");
            content.insert(at,
                           "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                           "<Override PartName=\"/xl/worksheets/sheet2.xml\" "
                           "ContentType=\"application/"
                           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                           "<Override PartName=\"/xl/drawings/drawing1.xml\" "
                           "ContentType=\"application/"
                           "vnd.openxmlformats-officedocument.drawing+xml\"/>");
        }
    }
    entries.emplace_back("xl/worksheets/sheet2.xml", sheet);
    entries.emplace_back(
        "xl/worksheets/_rels/sheet2.xml.rels",
        relationships(rels + "/", {{"rId1", "drawing", "../drawings/drawing1.xml"}}));
    entries.emplace_back("xl/drawings/drawing1.xml", drawing);
    entries.emplace_back("xl/drawings/_rels/drawing1.xml.rels",
                         relationships(rels + "/", {{"rId1", "image", "../media/image1.png"}}));
    entries.emplace_back("xl/media/image1.png", fx::make_png(1, 1));
    fx::write_package(input, entries);

    auto book = xlsx::Workbook::load(input);
    // One edit through the first sheet and two through the second. Handling the drawing once per
    // sheet would let the later write drop the earlier picture or hand out the same ids again.
    book.sheet(0).add_picture(5, 1, fx::make_png(2, 2), core::PictureFormat::Png, 2, 2);
    // The same picture twice: one media part and one relationship for both anchors.
    book.sheet(1).add_picture(6, 2, fx::make_png(3, 3), core::PictureFormat::Png, 3, 3);
    book.sheet(1).add_picture(7, 2, fx::make_png(3, 3), core::PictureFormat::Png, 3, 3);
    const auto output = dir / "out.xlsx";
    book.save(output);

    const auto before = entry_map(input);
    const auto after = entry_map(output);
    EXPECT_EQ(after.count("xl/drawings/drawing2.xml"), 0u);
    // Both sheets already refer to the drawing, so their own markup must not change by a single
    // byte.
    EXPECT_EQ(after.at("xl/worksheets/sheet1.xml"), before.at("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(after.at("xl/worksheets/sheet2.xml"), before.at("xl/worksheets/sheet2.xml"));
    const std::string& joined = after.at("xl/drawings/drawing1.xml");
    std::set<std::string> ids;
    for (auto at = joined.find("cNvPr id=\""); at != std::string::npos;
         at = joined.find("cNvPr id=\"", at + 1)) {
        ids.insert(joined.substr(at + 10, joined.find('"', at + 10) - at - 10));
    }
    // The set drops repeats, so 4 proves both that no picture is missing and that no id is used
    // twice.
    EXPECT_EQ(ids.size(), 4u) << joined;  // the old picture and three new ones, all distinct
    const std::string& drawing_rels = after.at("xl/drawings/_rels/drawing1.xml.rels");
    std::set<std::string> rel_ids, targets;
    // Here 4 is the length of Id=" and, in the loop below, 8 is the length of Target=".
    for (auto at = drawing_rels.find("Id=\""); at != std::string::npos;
         at = drawing_rels.find("Id=\"", at + 1)) {
        rel_ids.insert(drawing_rels.substr(at + 4, drawing_rels.find('"', at + 4) - at - 4));
    }
    for (auto at = drawing_rels.find("Target=\""); at != std::string::npos;
         at = drawing_rels.find("Target=\"", at + 1)) {
        targets.insert(drawing_rels.substr(at + 8, drawing_rels.find('"', at + 8) - at - 8));
    }
    // Three relationships serve four pictures: the old picture, the 2x2 one, and the 3x3 one that
    // two anchors share. Equal counts of ids and targets show that no two relationships lead to
    // the same media.
    EXPECT_EQ(rel_ids.size(), 3u) << drawing_rels;
    EXPECT_EQ(targets.size(), 3u) << drawing_rels;
    for (const std::string& target : targets) {
        // Targets are relative to the drawing's folder, so the file name after the last slash is
        // looked up under xl/media/.
        EXPECT_TRUE(after.count("xl/media/" + target.substr(target.rfind('/') + 1))) << target;
    }
    const std::string& types = after.at("[Content_Types].xml");
    // The drawing is declared once although two sheets added to it.
    EXPECT_EQ(types.find("/xl/drawings/drawing1.xml"), types.rfind("/xl/drawings/drawing1.xml"));
    const json dump = fx::openpyxl_dump(output);
    // Both sheets show the whole shared drawing, so each lists 1 old picture and 3 new ones,
    // including those added through the other sheet.
    EXPECT_EQ(dump["sheets"][0]["images"].size(), 4u);
    EXPECT_EQ(dump["sheets"][1]["images"].size(), 4u);
}

}  // namespace

namespace {

// Pictures as cell values, in both forms, straight through the layer: into a stored cell and a
// position the sheet does not store, in prefixed markup stored in order and out of order; the same
// bytes under two texts share their media; a later text takes a picture's place and leaves
// nothing of it behind.
TEST(XlsxSave, PicturesInCellsResolveAndLeaveNothingBehind) {
    TempDir dir;
    const std::string a1 = "<x:c r=\"A1\" s=\"0\" t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c>";
    const std::string d4 = "<x:row r=\"4\"><x:c r=\"D4\"><x:v>1</x:v></x:c></x:row>";
    const std::string png = fx::make_png(3, 2);
    for (const bool in_order : {true, false}) {
        const auto input = dir / (in_order ? "in_order.xlsx" : "out_of_order.xlsx");
        // The same two rows in both variants. With row 4 stored before row 1, new cells in rows 2
        // and 3 have no position that follows from a simple forward scan.
        const std::string rows = in_order ? "<x:row r=\"1\">" + a1 + "</x:row>" + d4
                                          : d4 + "<x:row r=\"1\">" + a1 + "</x:row>";
        fx::write_package(
            input, fx::minimal_package("<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/"
                                       "spreadsheetml/2006/main\"><x:sheetData>" +
                                       rows + "</x:sheetData></x:worksheet>"));
        for (const xlsx::Placement form : {xlsx::Placement::Excel, xlsx::Placement::Wps}) {
            const std::string name = std::string(form == xlsx::Placement::Excel ? "excel" : "wps") +
                                     (in_order ? "" : " out of order");
            auto book = xlsx::Workbook::load(input);
            auto& ws = book.sheet(0);
            // The last argument gives the form and the alternative text. A1 is a stored cell with
            // style 0, while B2 and C3 do not exist yet and have to be created.
            ws.add_picture(1, 1, png, core::PictureFormat::Png, 3, 2, {form, "first"});
            ws.add_picture(2, 2, png, core::PictureFormat::Png, 3, 2, {form, "second"});
            ws.add_picture(3, 3, png, core::PictureFormat::Png, 3, 2, {form, "gone"});
            // The later edit wins. The picture "gone" must disappear together with the records
            // made for it, which is why the resolver may report neither a third picture nor a
            // problem.
            ws.set_cell_text(3, 3, "text");
            const auto output = dir / (name + ".xlsx");
            book.save(output);

            const auto check = fx::resolve_cell_pictures(output);
            EXPECT_EQ(check.problems, std::vector<std::string>{}) << name;
            ASSERT_EQ(check.pictures.size(), 2u) << name;
            // Keyed by cell so the checks do not depend on the order the resolver returns. A
            // missing cell gives an empty record, and the comparison then fails without an
            // exception.
            std::map<std::string, fx::ResolvedPicture> by_cell;
            for (const auto& picture : check.pictures) {
                by_cell[picture.cell] = picture;
            }
            EXPECT_EQ(by_cell["A1"].alt_text, "first") << name;
            EXPECT_EQ(by_cell["A1"].style, "0") << name;
            EXPECT_EQ(by_cell["B2"].alt_text, "second") << name;
            // The alternative texts differ but the bytes are equal, so two values point to one
            // media part.
            EXPECT_EQ(by_cell["A1"].media, by_cell["B2"].media) << name;
            EXPECT_EQ(by_cell["B2"].bytes, png) << name;
            // C3 holds ordinary inline text after the save, with no attribute of a picture value
            // left between its reference and its type.
            EXPECT_NE(entry_map(output)
                          .at("xl/worksheets/sheet1.xml")
                          .find("<x:c r=\"C3\" t=\"inlineStr\">"),
                      std::string::npos)
                << name;
        }
    }
}

}  // namespace

namespace {

// A small PNG with a long comment: pictures that differ only at the comment's end have the same
// size and the same first bytes.
std::string png_with_comment(const std::string& ending) {
    std::string png = fx::make_png(4, 3);
    // The zero byte separates the keyword from the text and is added as a one-character string,
    // because a literal would end there. The 20000 filler bytes push the ending far from the
    // start, beyond what a comparison of first bytes would see.
    const std::string body =
        "tEXtComment" + std::string(1, '\0') + std::string(20000, 'x') + ending;
    std::string chunk;
    const auto put32 = [&](std::uint32_t value) {
        // PNG stores numbers with the highest byte first, so the shifts run 24, 16, 8, 0.
        for (int shift = 24; shift >= 0; shift -= 8) {
            chunk += static_cast<char>(value >> shift);
        }
    };
    // The length counts the data without the four-letter type. With a one-character ending the
    // body is 4 + 7 + 1 + 20000 + 1 = 20013 bytes, so 20009 is written.
    put32(static_cast<std::uint32_t>(body.size() - 4));
    chunk += body;
    // The checksum covers the type and the data but not the length, which is why body holds the
    // type as well.
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    // IEND is the last chunk and takes 12 bytes: 4 for the length, 4 for the type, no data and 4
    // for the checksum.
    png.insert(png.size() - 12, chunk);  // before IEND
    return png;
}

// Identical pictures share one media part whatever their form and whether they come as bytes or
// as a file, while every cell keeps its own anchor or value: pictures of one size with the same
// first bytes are still told apart, and a repeat of either is still found. Read back by openpyxl,
// excelize, LibreOffice and our own layer.
TEST(XlsxSave, IdenticalPicturesShareOneMediaPart) {
    TempDir dir;
    const auto input = dir / "book.xlsx";
    fx::write_workbook(input, {{"一", {fx::text(1, 1, "a")}}, {"二", {fx::text(1, 1, "b")}}});
    const std::string a = fx::make_png(5, 4);
    const std::string b = fx::make_png(6, 4);
    const std::string x = png_with_comment("1");
    const std::string y = png_with_comment("2");
    // The premise of the test: were the sizes different, the two pictures could be told apart
    // without looking at their ends.
    ASSERT_EQ(x.size(), y.size());
    const auto a_file = dir / "a.png";
    const auto y_file = dir / "y.png";
    fx::write_file(a_file, a);
    fx::write_file(y_file, y);

    auto book = xlsx::Workbook::load(input);
    auto& first = book.sheet(0);
    const auto png = core::PictureFormat::Png;
    // Rows 2 to 8 receive a, a, b, x, y, y, x. Repeats come directly after the first use and also
    // later, and as bytes and as files, so a comparison with just the previous picture would not
    // be enough.
    first.add_picture(2, 2, a, png, 5, 4);
    first.add_picture_file(3, 2, a_file, png, 5, 4);
    first.add_picture(4, 2, b, png, 6, 4);
    first.add_picture(5, 2, x, png, 4, 3);
    first.add_picture(6, 2, y, png, 4, 3);
    first.add_picture_file(7, 2, y_file, png, 4, 3);
    first.add_picture(8, 2, x, png, 4, 3);
    auto& second = book.sheet(1);
    // The second sheet reuses pictures of the first: a floating, a as a value in the Excel form,
    // and y from its file in the WPS form. Sharing has to work across sheets and forms.
    second.add_picture(2, 3, a, png, 5, 4);
    second.add_picture(3, 4, a, png, 5, 4, {xlsx::Placement::Excel, "excel"});
    second.add_picture_file(4, 4, y_file, png, 4, 3, {xlsx::Placement::Wps, "wps"});
    const auto output = dir / "out.xlsx";
    book.save(output);

    const auto entries = entry_map(output);
    // Labels the parts by their bytes so that a failure prints short names. Media with unexpected
    // content is listed under its entry name and breaks the comparison.
    const std::map<std::string, std::string> label = {{a, "a"}, {b, "b"}, {x, "x"}, {y, "y"}};
    std::map<std::string, int> parts_holding;
    for (const auto& [name, content] : entries) {
        if (name.rfind("xl/media/", 0) != 0) {
            continue;
        }
        ++parts_holding[label.count(content) ? label.at(content) : name];
    }
    EXPECT_EQ(parts_holding, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"x", 1}, {"y", 1}}));
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // One anchor per cell, one relationship per picture each drawing shows.
    EXPECT_EQ(count(entries.at("xl/drawings/drawing1.xml"), "<xdr:oneCellAnchor"), 7u);
    EXPECT_EQ(count(entries.at("xl/drawings/_rels/drawing1.xml.rels"), "<Relationship "), 4u);
    EXPECT_EQ(count(entries.at("xl/drawings/drawing2.xml"), "<xdr:oneCellAnchor"), 1u);
    EXPECT_EQ(count(entries.at("xl/drawings/_rels/drawing2.xml.rels"), "<Relationship "), 1u);

    const std::vector<std::string> first_expected = {a, a, b, x, y, y, x};
    const json dump = fx::openpyxl_dump(output);
    ASSERT_EQ(dump["sheets"][0]["images"].size(), first_expected.size());
    for (std::size_t i = 0; i < first_expected.size(); ++i) {
        const json& image = dump["sheets"][0]["images"][i];
        // Rows count from zero here, so the picture at index 0, placed in sheet row 2, reports row
        // 1.
        EXPECT_EQ(image["row"], i + 1);
        // The width separates b (6) and a (5) from the rest, but x and y are both 4 wide. The
        // bytes read through excelize tell those two apart.
        EXPECT_EQ(image["size"][0], first_expected[i] == b ? 6 : first_expected[i] == a ? 5 : 4);
    }
    EXPECT_EQ(dump["sheets"][1]["images"].size(), 1u);

    std::map<std::string, std::string> read;
    for (auto& picture : fx::excelize_pictures(output, dir / "excelize")) {
        // The key includes the placement, so a floating picture and a cell value in one cell would
        // not overwrite each other. Ten keys are expected: seven on the first sheet and three on
        // the second.
        read[picture.sheet + "!" + picture.cell + " " + picture.placement] = picture.bytes;
    }
    EXPECT_EQ(read.size(), 10u);
    for (std::size_t i = 0; i < first_expected.size(); ++i) {
        EXPECT_EQ(read["一!B" + std::to_string(i + 2) + " floating"], first_expected[i]) << i;
    }
    EXPECT_EQ(read["二!C2 floating"], a);
    EXPECT_EQ(read["二!D3 excel"], a);
    EXPECT_EQ(read["二!D4 wps"], y);

    const auto check = fx::resolve_cell_pictures(output);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    ASSERT_EQ(check.pictures.size(), 2u);
    // media is a full entry name, so it can be looked up directly. The value in D3 shares a with
    // the drawings, and the one in D4 shares y.
    EXPECT_EQ(entries.at(check.pictures[0].media), a);
    EXPECT_EQ(entries.at(check.pictures[1].media), y);

    if (fx::have_libreoffice()) {
        const auto sheets = fx::libreoffice_pictures(output, dir / "libreoffice");
        ASSERT_EQ(sheets.size(), 2u);
        // It writes the pictures anew, so only their number is compared.
        EXPECT_EQ(sheets[0].pictures.size(), first_expected.size());
        EXPECT_EQ(sheets[1].pictures.size(), 1u);  // it shows no pictures in cells
    } else {
        // A missing LibreOffice counts as a failure and not as a skip, so this reader cannot drop
        // out of the test unnoticed.
        ADD_FAILURE() << "soffice was not found at configure time: run scripts/install-deps.sh";
    }

    auto again = xlsx::Workbook::load(output);
    // The cells that held text before the pictures were added still hold it on both sheets.
    EXPECT_EQ(walk_all(again.sheet(0)).at("A1").value, "a");
    EXPECT_EQ(walk_all(again.sheet(1)).at("A1").value, "b");
}

}  // namespace
