/*
 * Writes workbooks and zip packages for tests and reads archives back entry by entry. There are
 * three ways to write: write_workbook and write_rich_workbook drive libxlsxwriter through a
 * WriterFile, write_package hands finished parts to libzip, and write_raw_zip lays out the
 * archive's bytes itself. minimal_package gives its parts in the form that both package writers
 * take. On the libxlsxwriter path the order is fixed: fill the sheets, close the workbook, then
 * commit the temporary file to its target.
 */
#include "xlsx/fixtures.h"

#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/paths.h"

namespace xlsx_fixtures {

namespace {

// Appends the most significant byte first, the order PNG uses for its integers: 40 becomes 00 00
// 00 28.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// Appends length, type, data and CRC. The length counts the data alone while the CRC covers type
// and data, so those two are joined in body first. Exactly four characters are taken from type.
void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Turns libxlsxwriter's returned error codes into exceptions, so that a refused cell stops the
// fixture instead of leaving it incomplete. what names the step in the message.
void check(lxw_error error, const char* what) {
    if (error != LXW_NO_ERROR) {
        throw std::runtime_error(std::string("libxlsxwriter failed: ") + what + ": " +
                                 lxw_strerror(error));
    }
}

std::string utf8_path(const std::filesystem::path& path) { return core::to_utf8(path); }

// libxlsxwriter opens its file by a narrow name, which on Windows is read in the ANSI code page:
// it writes to a plain ASCII name, and the file is copied into place. The name lies in the
// temporary folder when that folder's own name is ASCII, else in the working directory (a
// relative name is resolved by the system, whatever characters the directory holds).
class WriterFile {
  public:
    // The random number keeps processes that share the folder apart, and the atomic counter keeps
    // files within one process apart, also when several threads write fixtures.
    explicit WriterFile(std::filesystem::path target) : target_(std::move(target)) {
        static std::atomic<unsigned> counter{0};
        const std::string name = "veltrano-fixture-" + std::to_string(std::random_device{}()) +
                                 "-" + std::to_string(counter++) + ".xlsx";
        const std::filesystem::path folder = std::filesystem::temp_directory_path();
        const std::string folder_text = core::to_utf8(folder);
        // The cast matters where char is signed: there a byte such as 0xE6 is negative and would
        // pass the comparison as ASCII.
        const bool ascii = std::all_of(folder_text.begin(), folder_text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        temp_ = ascii ? folder / name : std::filesystem::path(name);
    }
    // Runs after a commit and also when an exception leaves the writing function, so the temporary
    // file is removed either way. The error_code form keeps remove from throwing inside a
    // destructor.
    ~WriterFile() {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
    WriterFile(const WriterFile&) = delete;
    WriterFile& operator=(const WriterFile&) = delete;
    std::string name() const { return core::to_utf8(temp_); }
    // The target is removed first: MinGW's copy_file takes every two files for the same one (it
    // compares inode numbers, which Windows leaves 0) and refuses to overwrite with EEXIST.
    void commit() const {
        // Removing a target that does not exist is no error, so a first write takes the same path.
        // Call this only after workbook_close, which is what completes the temporary file.
        std::filesystem::remove(target_);
        std::filesystem::copy_file(temp_, target_);
    }

  private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

}  // namespace

// Builds signature, IHDR, IDAT and IEND in the order PNG requires. The uncompressed data is one
// filter byte plus three colour bytes per pixel for each row: 40x30 gives 30 * (1 + 120) = 3630
// bytes.
std::string make_png(std::uint32_t width, std::uint32_t height) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    // The explicit length keeps the zero bytes; without it the string would end at the first of
    // them, and the header would be three bytes short.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    chunk(png, "IHDR", header);
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Every row starts with its filter type; 0 means the row's bytes are stored unfiltered.
        raw += '\0';
        for (std::uint32_t x = 0; x < width; ++x) {
            raw += "\x30\x80\xC0";
        }
    }
    // size goes in as the room available, the worst case for this input, and comes back from
    // compress as the length really used. The resize below cuts off the unused tail, which would
    // otherwise end up in the IDAT chunk.
    uLongf size = compressBound(raw.size());
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    compressed.resize(size);
    chunk(png, "IDAT", compressed);
    // IEND carries no data, so its length is 0 and its CRC covers the type alone.
    chunk(png, "IEND", "");
    return png;
}

// kind keeps its default, Text. Row and column are 1-based here and in the two helpers below;
// write_workbook does the conversion.
CellSpec text(std::uint32_t row, std::uint32_t column, std::string value) {
    CellSpec cell;
    cell.row = row;
    cell.column = column;
    cell.text = std::move(value);
    return cell;
}

CellSpec number(std::uint32_t row, std::uint32_t column, double value) {
    CellSpec cell;
    cell.row = row;
    cell.column = column;
    cell.kind = CellSpec::Kind::Number;
    cell.number = value;
    return cell;
}

// Makes a Url cell, whose target is used as given. A link within the workbook needs
// Kind::InternalLink, set by hand, because write_workbook adds a prefix to that kind.
CellSpec link(std::uint32_t row, std::uint32_t column, std::string url, std::string display) {
    CellSpec cell;
    cell.row = row;
    cell.column = column;
    cell.kind = CellSpec::Kind::Url;
    cell.url = std::move(url);
    cell.text = std::move(display);
    return cell;
}

// Writes the sheets in the order given, and for each one its column widths, active flag, selection
// and row heights before its cells. Any refusal by libxlsxwriter throws before the commit, so a
// file already at path is then left as it was.
void write_workbook(const std::filesystem::path& path, const std::vector<SheetSpec>& sheets,
                    bool inline_strings) {
    lxw_workbook_options options = {};
    // In constant-memory mode libxlsxwriter keeps only the current row and writes strings into the
    // cells. A row is flushed once a later one begins, so with inline_strings the cells must come
    // in ascending row order.
    options.constant_memory = inline_strings ? LXW_TRUE : LXW_FALSE;
    const std::string file = utf8_path(path);
    // Must outlive workbook_close below, since its destructor removes the file the workbook is
    // written to.
    const WriterFile writer_file(path);
    lxw_workbook* workbook = workbook_new_opt(writer_file.name().c_str(), &options);
    if (!workbook) {
        throw std::runtime_error("libxlsxwriter cannot create " + file);
    }
    for (const auto& sheet_fixture : sheets) {
        lxw_worksheet* sheet = workbook_add_worksheet(
            workbook, sheet_fixture.title.empty() ? nullptr : sheet_fixture.title.c_str());
        if (!sheet) {
            throw std::runtime_error("libxlsxwriter refused the sheet title " +
                                     sheet_fixture.title);
        }
        for (const auto& [column, width] : sheet_fixture.column_widths) {
            // The map is keyed by 1-based columns and libxlsxwriter counts from 0, so key 2
            // becomes column 1, which is B. The same number serves as first and last column, so
            // one width applies to one column.
            const auto col = static_cast<lxw_col_t>(column - 1);
            check(worksheet_set_column(sheet, col, col, width, nullptr), "column width");
        }
        if (sheet_fixture.active) {
            worksheet_activate(sheet);
        }
        if (sheet_fixture.selection) {
            // The name is parsed into zero-based numbers, so unlike the cells below it needs no
            // subtraction: "D4" gives row 3 and column 3. First and last corner are the same,
            // which selects a single cell.
            const lxw_row_t row = lxw_name_to_row(sheet_fixture.selection->c_str());
            const lxw_col_t col = lxw_name_to_col(sheet_fixture.selection->c_str());
            worksheet_set_selection(sheet, row, col, row, col);
        }
        for (const auto& [row, height] : sheet_fixture.row_heights) {
            check(worksheet_set_row(sheet, row - 1, height, nullptr), "row height");
        }
        for (const auto& cell : sheet_fixture.cells) {
            // The fields are unsigned, so a row or column of 0 wraps round to a huge number. That
            // lies outside the sheet's limits, libxlsxwriter returns an error and check throws.
            const lxw_row_t row = cell.row - 1;
            const lxw_col_t col = static_cast<lxw_col_t>(cell.column - 1);
            switch (cell.kind) {
                case CellSpec::Kind::Text:
                    check(worksheet_write_string(sheet, row, col, cell.text.c_str(), nullptr),
                          "string");
                    break;
                case CellSpec::Kind::Number:
                    check(worksheet_write_number(sheet, row, col, cell.number, nullptr), "number");
                    break;
                case CellSpec::Kind::Formula:
                    // Only the formula is supplied. Nothing calculates it here, so libxlsxwriter
                    // stores 0 as its cached result until a spreadsheet program recalculates.
                    check(worksheet_write_formula(sheet, row, col, cell.text.c_str(), nullptr),
                          "formula");
                    break;
                case CellSpec::Kind::Boolean:
                    // Any number other than 0 counts as TRUE.
                    check(worksheet_write_boolean(sheet, row, col, cell.number != 0, nullptr),
                          "boolean");
                    break;
                case CellSpec::Kind::Url:
                    // A null display string makes libxlsxwriter show the link itself, which is why
                    // empty text is not passed on as an empty string.
                    check(worksheet_write_url_opt(sheet, row, col, cell.url.c_str(), nullptr,
                                                  cell.text.empty() ? nullptr : cell.text.c_str(),
                                                  nullptr),
                          "url");
                    break;
                case CellSpec::Kind::InternalLink: {
                    // libxlsxwriter tells a link within the workbook by this prefix, so "Sheet!A1"
                    // is passed as "internal:Sheet!A1". The braces round the case give this local
                    // string a scope of its own.
                    const std::string url = "internal:" + cell.url;
                    check(worksheet_write_url_opt(sheet, row, col, url.c_str(), nullptr,
                                                  cell.text.empty() ? nullptr : cell.text.c_str(),
                                                  nullptr),
                          "internal url");
                    break;
                }
            }
        }
    }
    // Closing is what assembles the file on disk, so it has to succeed before the commit copies
    // anything.
    check(workbook_close(workbook), "close");
    writer_file.commit();
}

// Coordinates are passed straight to libxlsxwriter and count from 0, row first: (1, 7) is H2. The
// labels given to check use spreadsheet names, with "2:" in front for the second sheet. Tests can
// rely on the contents listed in the header, so change both together.
void write_rich_workbook(const std::filesystem::path& path) {
    const std::string file = utf8_path(path);
    const WriterFile writer_file(path);
    lxw_workbook* workbook = workbook_new(writer_file.name().c_str());
    if (!workbook) {
        throw std::runtime_error("libxlsxwriter cannot create " + file);
    }
    lxw_worksheet* first = workbook_add_worksheet(workbook, "My Sheet");
    lxw_worksheet* second = workbook_add_worksheet(workbook, "数据 表");
    lxw_chartsheet* chartsheet = workbook_add_chartsheet(workbook, "Chart Sheet");
    lxw_format* bold = workbook_add_format(workbook);
    format_set_bold(bold);

    check(worksheet_write_string(first, 0, 0, "名称", bold), "A1");
    check(worksheet_write_string(first, 0, 1, "Value", nullptr), "B1");
    check(worksheet_write_string(first, 1, 0, "hello", nullptr), "A2");
    check(worksheet_write_comment(first, 1, 0, "a note"), "A2 comment");
    check(worksheet_write_number(first, 1, 1, 3.5, nullptr), "B2");
    check(worksheet_write_formula(first, 1, 2, "=B2*2", nullptr), "C2");
    check(worksheet_write_boolean(first, 1, 3, 1, nullptr), "D2");
    check(
        worksheet_write_url_opt(first, 2, 0, "https://example.com/a.png", nullptr, "pic", nullptr),
        "A3");
    // The sheet title contains a space, so a reference to it needs single quotes, as in the chart
    // ranges below.
    check(worksheet_write_url_opt(first, 3, 0, "internal:'数据 表'!A1", nullptr, "go", nullptr),
          "A4");
    // First row, first column, last row, last column: 4, 4, 5, 5 is E5:F6.
    check(worksheet_merge_range(first, 4, 4, 5, 5, "merged", nullptr), "merge");
    // The split lies above row index 1 and left of column index 0, so one row and no column stays
    // fixed.
    worksheet_freeze_panes(first, 1, 0);
    check(worksheet_set_column(first, 1, 3, 15, nullptr), "columns");
    const std::string png = make_png(40, 30);
    check(worksheet_insert_image_buffer(
              first, 1, 7, reinterpret_cast<const unsigned char*>(png.data()), png.size()),
          "image");
    lxw_chart* chart = workbook_add_chart(workbook, LXW_CHART_COLUMN);
    // Null categories let the chart number its points itself. The range takes in B3, which is left
    // empty.
    chart_add_series(chart, nullptr, "='My Sheet'!$B$2:$B$3");
    check(worksheet_insert_chart(first, 1, 9, chart), "chart");

    // Written as a string, the address stays plain text and gets no hyperlink, unlike C3 below.
    check(worksheet_write_string(second, 0, 0, "https://example.com/photo.PNG?x=1", nullptr),
          "2:A1");
    check(worksheet_write_number(second, 0, 1, 42, nullptr), "2:B1");
    check(worksheet_write_url_opt(second, 2, 2, "http://example.com/x.jpg", nullptr, "x", nullptr),
          "2:C3");

    // The chart sheet gets a chart object of its own, because libxlsxwriter lets one be placed
    // only once.
    lxw_chart* sheet_chart = workbook_add_chart(workbook, LXW_CHART_LINE);
    chart_add_series(sheet_chart, nullptr, "='数据 表'!$B$1:$B$1");
    check(chartsheet_set_chart(chartsheet, sheet_chart), "chartsheet");
    check(workbook_close(workbook), "close");
    writer_file.commit();
}

// Replaces whatever archive is at path. An entry name given twice throws, since libzip refuses to
// add a second one without its overwrite flag; write_raw_zip is the way to get duplicates.
void write_package(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    const std::string file = utf8_path(path);
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        throw std::runtime_error("cannot create " + file);
    }
    for (const auto& [name, content] : entries) {
        // The last argument, 0, tells libzip not to free the data. It does not copy it either, so
        // the strings in entries must stay alive and unchanged until zip_close has read them.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // Drops the archive without writing, so the entries added so far never reach the disk.
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name);
        }
    }
    // Compression and writing happen here, so a full disk or an unwritable folder shows up only at
    // this call.
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write " + file);
    }
}

// body goes in as it stands, without escaping, so it must already be XML. The r prefix is declared
// for elements that refer to relationships, such as those with r:id.
std::string worksheet_xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
           body + "</worksheet>";
}

namespace {
// Two cell formats: 0 plain, 1 bold.
const char* const STYLES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz "
    "val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
    "borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
    "applyFont=\"1\"/></cellXfs>"
    "</styleSheet>";
}  // namespace

// Returns the parts without writing them, so a caller can alter, add or drop entries before
// handing them to a package writer. The style part defines two cell formats, so s="0" and s="1"
// are the valid style indexes in sheet_xml.
std::vector<std::pair<std::string, std::string>> minimal_package(
    const std::string& sheet_xml, const std::string& shared_strings_xml,
    const std::string& sheet_rels_xml) {
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    // A shared-string part needs three things: this content type, the relationship rId2 and the
    // entry itself. All three hang on the same condition, so the package never names a part it
    // lacks.
    if (!shared_strings_xml.empty()) {
        types +=
            "<Override PartName=\"/xl/sharedStrings.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    }
    types += "</Types>";
    // Readers start here: this relationship leads to the workbook part. Relationship ids count per
    // .rels file, so this rId1 has nothing to do with the workbook's rId1.
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/>"
        "</Relationships>";
    // The sheet's r:id must match the id of the worksheet relationship in workbook_rels below.
    const std::string workbook =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
        "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    std::string workbook_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId3\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    if (!shared_strings_xml.empty()) {
        workbook_rels +=
            "<Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    workbook_rels += "</Relationships>";
    std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", types},          {"_rels/.rels", rels},
        {"xl/workbook.xml", workbook},           {"xl/_rels/workbook.xml.rels", workbook_rels},
        {"xl/worksheets/sheet1.xml", sheet_xml}, {"xl/styles.xml", STYLES},
    };
    if (!shared_strings_xml.empty()) {
        entries.emplace_back("xl/sharedStrings.xml", shared_strings_xml);
    }
    // No content type is added for this part, because the default for the rels extension already
    // covers it.
    if (!sheet_rels_xml.empty()) {
        entries.emplace_back("xl/worksheets/_rels/sheet1.xml.rels", sheet_rels_xml);
    }
    return entries;
}

// Gives the entries in the archive's directory order. The result is a list of pairs, so names that
// occur twice are both kept.
std::vector<std::pair<std::string, std::string>> read_entries(const std::filesystem::path& path) {
    int error = 0;
    const std::string file = utf8_path(path);
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        throw std::runtime_error("cannot open " + file);
    }
    std::vector<std::pair<std::string, std::string>> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string content(st.size, '\0');
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!entry) {
            throw std::runtime_error("cannot read an entry of " + file);
        }
        if (st.size > 0) {
            zip_fread(entry, content.data(), st.size);
        }
        zip_fclose(entry);
        // st.name belongs to the archive, so it has to be copied into the result before
        // zip_discard.
        entries.emplace_back(st.name, std::move(content));
    }
    // Nothing was changed, so the archive is let go without the writing step of zip_close.
    zip_discard(archive);
    return entries;
}

// Works like read_entries but takes each entry's bytes in their compressed form, along with the
// CRC and method that the directory records.
std::vector<EntryInfo> read_raw_entries(const std::filesystem::path& path) {
    int error = 0;
    const std::string file = utf8_path(path);
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        throw std::runtime_error("cannot open " + file);
    }
    std::vector<EntryInfo> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        EntryInfo info;
        info.name = st.name;
        info.compressed_size = st.comp_size;
        info.crc = st.crc;
        info.method = st.comp_method;
        info.raw.resize(st.comp_size);
        zip_file_t* entry =
            zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
        if (!entry) {
            throw std::runtime_error("cannot read an entry of " + file);
        }
        if (st.comp_size > 0) {
            zip_fread(entry, info.raw.data(), st.comp_size);
        }
        zip_fclose(entry);
        entries.push_back(std::move(info));
    }
    zip_discard(archive);
    return entries;
}

// A file that cannot be opened reads as an empty string and nothing is thrown; a caller that must
// tell the two apart has to check first.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one test covers both opening and
    // writing.
    if (!out) {
        throw std::runtime_error("cannot write " + utf8_path(path));
    }
}

namespace {
// Little-endian fields of the zip format.
void le16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
// The low half goes first, and le16 puts the low byte first: 0x04034b50 comes out as 50 4B 03 04.
void le32(std::string& out, std::uint32_t value) {
    le16(out, value & 0xFFFF);
    le16(out, value >> 16);
}
}  // namespace

// Each entry adds a header, name and content to out and a matching record to directory, which is
// appended at the end. Field order and widths are the format itself: 30 fixed bytes in a local
// header, 46 in a directory record, 22 in the end record.
void write_raw_zip(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::map<std::string, std::uint32_t>& declared_sizes) {
    std::string out;
    std::string directory;
    for (const auto& [name, content] : entries) {
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        const auto size = static_cast<std::uint32_t>(content.size());
        // Looked up by name, so entries that share a name share the declared size. It goes into
        // the local header as well as the directory, while the compressed size and CRC stay those
        // of the real content.
        const auto declared = declared_sizes.count(name) ? declared_sizes.at(name) : size;
        // Taken before the header is appended, because the directory must point at the header's
        // first byte. After a first entry with a 5-byte name and 10 bytes of content, the second
        // starts at 30 + 5 + 10 = 45.
        const auto offset = static_cast<std::uint32_t>(out.size());
        le32(out, 0x04034b50);
        le16(out, 20);
        le16(out, 0x0800);  // names in UTF-8
        le16(out, 0);       // stored
        le32(out, 0);       // time and date
        le32(out, crc);
        le32(out, size);
        le32(out, declared);
        le16(out, static_cast<std::uint32_t>(name.size()));
        le16(out, 0);
        out += name;
        out += content;
        le32(directory, 0x02014b50);
        // A directory record holds two version fields, maker and required, where the local header
        // has only the second.
        le16(directory, 20);
        le16(directory, 20);
        le16(directory, 0x0800);
        le16(directory, 0);
        le32(directory, 0);
        le32(directory, crc);
        le32(directory, size);
        le32(directory, declared);
        le16(directory, static_cast<std::uint32_t>(name.size()));
        // Extra field length, comment length, disk number and both attribute fields are all zero
        // here, but each must be present to keep the offset in its place.
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le32(directory, 0);
        le32(directory, offset);
        directory += name;
    }
    // Must be read before the directory is appended; afterwards it would point past the
    // directory's end.
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    // The count appears twice, for this disk and for the whole archive. Both fields hold 16 bits,
    // so at most 65535 entries can be recorded.
    le16(out, static_cast<std::uint32_t>(entries.size()));
    le16(out, static_cast<std::uint32_t>(entries.size()));
    le32(out, static_cast<std::uint32_t>(directory.size()));
    le32(out, directory_offset);
    le16(out, 0);
    write_file(path, out);
}

}  // namespace xlsx_fixtures
