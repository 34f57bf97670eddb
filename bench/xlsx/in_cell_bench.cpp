// Saving pictures into the cells of a workbook that already holds a huge in-cell part: a
// metadata part of about 256 MB (ten million value-metadata blocks) for Excel's form, a
// cell-image part of about 240 MB for WPS's. Each save (load, 200 pictures, save) runs in a child
// process under an 8 GiB address-space cap; the same workbook saved with the pictures floating is
// the peer, as that form copies the big part without reading it.
//
//   xlsx_in_cell_bench [metadata_mb [cellimages_mb [pictures]]]   defaults 256, 240, 200 (10^6
//   bytes) xlsx_in_cell_bench --save path form pictures                    only the child's work
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "streamed_zip.h"
#include "xlsx/workbook.h"

namespace {

// 2^33 bytes. The shift is done in rlim_t because it would overflow an int.
constexpr rlim_t ADDRESS_SPACE_CAP = rlim_t{8} << 30;

const char* const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves twice: as the namespace of the r: prefix and, with a suffix such as "/worksheet", as the
// type of a relationship.
const char* const OFFICE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* const PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";

// A 1 x 1 PNG.
const unsigned char PNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                             0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                             0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                             0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                             0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                             0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A part of about `bytes`: `open`, `unit` repeated, `close`. A random blank follows some units, so
// that the part deflates about 100:1 (as real parts do) and not beyond the guard against zip
// bombs.
bench::Producer repeated_part(const std::string& open, const std::string& unit,
                              const std::string& close, std::uint64_t bytes) {
    // The lambda's captures are constant copies, so the generator's state sits behind a shared
    // pointer, where it can advance from one call to the next. The fixed start value gives the
    // same blanks on every run.
    auto random = std::make_shared<std::uint32_t>(12345);
    return bench::streamed_part(open, close, bytes, [=](std::string& chunk) {
        // Each call fills the chunk to at least 1 MiB. Only whole units are added, so the chunk
        // may run over by a unit and a blank but never ends inside an element.
        while (chunk.size() < (1u << 20)) {
            chunk += unit;
            *random = *random * 1103515245u + 12345u;
            // The higher bits decide, as the low bits of such a generator repeat after a short
            // cycle. About one unit in three gets a blank, which XML permits between these
            // elements.
            if ((*random >> 16) % 3 == 0) chunk += ' ';
        }
    });
}

// The values go in unescaped, so they must not contain quotes, ampersands or angle brackets.
std::string relationship(const std::string& id, const std::string& type,
                         const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
}

// A workbook of one sheet of `pictures` rows and the huge part with its relationship.
std::vector<bench::Entry> workbook(int pictures, const std::string& part_type,
                                   const std::string& part_content_type, const std::string& part,
                                   bench::Producer content) {
    // An entry has a name and either its text or a producer. The small parts give text and leave
    // the producer empty; the huge part does the reverse, so its content need not be built as one
    // string here.
    std::vector<bench::Entry> entries;
    // The defaults cover files by extension; the workbook, the sheet and the huge part need
    // overrides, since plain application/xml would not say what they are.
    entries.push_back(
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+"
         "xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+"
         "xml\"/><Override PartName=\"/" +
             part + "\" ContentType=\"" + part_content_type + "\"/></Types>",
         {}});
    // The package's entry point: a reader follows this relationship to find the workbook part.
    entries.push_back(
        {"_rels/.rels",
         std::string("<Relationships xmlns=\"") + PACKAGE_RELS + "\">" +
             relationship("rId1", std::string(OFFICE) + "/officeDocument", "xl/workbook.xml") +
             "</Relationships>",
         {}});
    entries.push_back({"xl/workbook.xml",
                       std::string("<workbook xmlns=\"") + MAIN + "\" xmlns:r=\"" + OFFICE +
                           "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                           "</workbook>",
                       {}});
    // Targets are relative to the folder of the workbook part, so the leading "xl/" is cut off:
    // "xl/metadata.xml" becomes "metadata.xml". The name passed as part must therefore begin with
    // "xl/".
    entries.push_back(
        {"xl/_rels/workbook.xml.rels",
         std::string("<Relationships xmlns=\"") + PACKAGE_RELS + "\">" +
             relationship("rId1", std::string(OFFICE) + "/worksheet", "worksheets/sheet1.xml") +
             relationship("rId2", part_type, part.substr(3)) + "</Relationships>",
         {}});
    // Inline strings keep the text in the sheet itself, so the package needs no shared string
    // part. There is one row for each picture that run_save adds.
    std::string rows;
    for (int r = 1; r <= pictures; ++r) {
        rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
                "\" t=\"inlineStr\"><is><t>link</t></is></c></row>";
    }
    entries.push_back({"xl/worksheets/sheet1.xml",
                       std::string("<worksheet xmlns=\"") + MAIN + "\"><sheetData>" + rows +
                           "</sheetData></worksheet>",
                       {}});
    entries.push_back({part, {}, std::move(content)});
    return entries;
}

std::string metadata_workbook(const std::filesystem::path& dir, std::uint64_t bytes, int pictures) {
    // One metadata type and one future-metadata block are enough, because every repeated value
    // block points at the same pair. The element left open at the end is the one the units go
    // into, and close has to end it.
    const std::string open =
        std::string("<metadata xmlns=\"") + MAIN +
        "\" xmlns:xlrd=\"http://schemas.microsoft.com/office/spreadsheetml/2017/"
        "richdata\"><metadataTypes count=\"1\"><metadataType name=\"XLRICHVALUE\" "
        "minSupportedVersion=\"120000\"/></metadataTypes><futureMetadata "
        "name=\"XLRICHVALUE\" count=\"1\"><bk><extLst><ext "
        "uri=\"{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}\"><xlrd:rvb i=\"0\"/></ext>"
        "</extLst></bk></futureMetadata><valueMetadata>";
    // 26 bytes, or about 26.3 with the occasional blank, so 256 million bytes hold about 9.7
    // million blocks. No cell of the sheet refers to them.
    const std::string unit = "<bk><rc t=\"1\" v=\"0\"/></bk>";
    const std::string close = "</valueMetadata></metadata>";
    auto entries =
        workbook(pictures, std::string(OFFICE) + "/sheetMetadata",
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml",
                 "xl/metadata.xml", repeated_part(open, unit, close, bytes));
    const std::string path = (dir / "metadata.xlsx").string();
    bench::write_zip(path, entries);
    return path;
}

std::string cell_images_workbook(const std::filesystem::path& dir, std::uint64_t bytes,
                                 int pictures) {
    // The prefixes used by the repeated unit are all declared on this root element, so a unit can
    // be repeated without declarations of its own.
    const std::string open =
        "<etc:cellImages "
        "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
        "xmlns:r=\"" +
        std::string(OFFICE) +
        "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\">";
    // Every stored picture names the same (absent) relationship: only the part's size matters.
    const std::string unit =
        "<etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"ID_0\" descr=\"old\"/>"
        "<xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rId1\"/><a:stretch>"
        "<a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
        "<a:ext cx=\"609600\" cy=\"457200\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
        "</a:prstGeom></xdr:spPr></xdr:pic></etc:cellImage>";
    const std::string close = "</etc:cellImages>";
    auto entries = workbook(pictures, "http://www.wps.cn/officeDocument/2020/cellImage",
                            "application/vnd.wps-officedocument.cellimage+xml", "xl/cellimages.xml",
                            repeated_part(open, unit, close, bytes));
    const std::string path = (dir / "cellimages.xlsx").string();
    bench::write_zip(path, entries);
    return path;
}

// The child's side of the benchmark: one load, check and save under the memory cap. It prints a
// single line without a line break, which the parent puts in the last column of its table. The
// exit status is 0 for success, 2 when memory ran out and 3 for another exception.
int run_save(const std::string& path, const std::string& form_name, int pictures) {
    // Set before the load so that it covers all the work. It limits the whole process for the rest
    // of its life, which is one reason each save needs a process of its own.
    rlimit cap{ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP};
    setrlimit(RLIMIT_AS, &cap);
    // Any name other than "excel" and "wps" means floating, with no error for a misspelt one.
    const xlsx::Placement form = form_name == "excel" ? xlsx::Placement::Excel
                                 : form_name == "wps" ? xlsx::Placement::Wps
                                                      : xlsx::Placement::Floating;
    try {
        using Clock = std::chrono::steady_clock;
        const auto since = [](Clock::time_point start) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        Clock::time_point start = Clock::now();
        auto book = xlsx::Workbook::load(path);
        const double load = since(start);
        start = Clock::now();
        // Timed apart from the load and the save, so that the cost of this check shows separately
        // in the output.
        book.check_cell_pictures(form);
        const double check = since(start);
        // The length is passed explicitly because the picture contains zero bytes, at which a
        // plain C string would end.
        const std::string png(reinterpret_cast<const char*>(PNG), sizeof PNG);
        for (int r = 1; r <= pictures; ++r) {
            // Distinct bytes, so that every picture is its own media part.
            std::string bytes = png + std::to_string(r);
            // Adding the pictures falls between two clock readings and is in none of the three
            // printed times, though the parent's total includes it. Each picture also gets an
            // address of its own.
            book.sheet(0).add_picture(static_cast<std::uint32_t>(r), 1, std::move(bytes),
                                      core::PictureFormat::Png, 1, 1,
                                      {form, "https://example.com/" + std::to_string(r)});
        }
        // The form is part of the name, so the outputs for one workbook do not collide. A file
        // left from an earlier run is removed before the clock starts.
        const std::string out = path + "." + form_name + ".out.xlsx";
        std::filesystem::remove(out);
        start = Clock::now();
        book.save(out);
        std::printf("ok, %llu bytes; load %.2f s, check %.2f s, save %.2f s",
                    static_cast<unsigned long long>(std::filesystem::file_size(out)), load, check,
                    since(start));
        std::filesystem::remove(out);
        // The result has been measured by now and is deleted, so that large outputs do not pile up
        // between the children.
        return 0;
    } catch (const std::bad_alloc&) {
        // This handler has to come before the one for std::exception, from which bad_alloc
        // derives; the other way round, running out of memory would be reported as an ordinary
        // failure.
        std::printf("std::bad_alloc");
        return 2;
    } catch (const std::exception& e) {
        std::printf("failed: %s", e.what());
        return 3;
    }
}

}  // namespace

// One program plays both parts. With --save and exactly three further arguments it is the child
// and does a single save; otherwise it is the parent, which builds the workbooks, starts itself
// again for each save and prints the table.
int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--save") {
        return run_save(argv[2], argv[3], std::atoi(argv[4]));
    }
    // Arguments are taken by position, so setting the number of pictures means giving both sizes
    // too. One that is not a number reads as 0.
    const std::uint64_t metadata_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t cell_images_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 240;
    const int pictures = argc > 3 ? std::atoi(argv[3]) : 200;
    // The process id keeps benchmarks that run at the same time out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("veltrano-in-cell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    // form is passed on to the child as text and has to match a name that run_save compares with;
    // part is the entry's name inside the zip, without a leading slash.
    struct Case {
        std::string name, path, part, form;
    };
    // Each workbook is written once, before any measuring, and both saves of a case load the same
    // file.
    const std::string metadata = metadata_workbook(dir, metadata_mb * 1000000, pictures);
    const std::string cell_images = cell_images_workbook(dir, cell_images_mb * 1000000, pictures);
    const Case cases[] = {
        {"metadata.xml", metadata, "xl/metadata.xml", "excel"},
        {"cellimages.xml", cell_images, "xl/cellimages.xml", "wps"},
    };
    std::printf("load, %d pictures, save; %s\n", pictures, bench::load_average().c_str());
    std::printf("%-16s %12s %-9s %12s %8s %10s %10s  %s\n", "stored part", "part bytes", "form",
                "peak RSS kB", "seconds", "RSS ratio", "time ratio", "outcome");
    for (const Case& c : cases) {
        // The children run one after the other, so they do not compete for memory or processor
        // time. The floating save supplies the base of both ratios. run_child is used and not
        // run_checked, so a save that fails becomes a row with its message instead of ending the
        // benchmark.
        const bench::ChildRun floating = bench::run_child(
            {bench::self_exe(), "--save", c.path, "floating", std::to_string(pictures)});
        const bench::ChildRun in_cell = bench::run_child(
            {bench::self_exe(), "--save", c.path, c.form, std::to_string(pictures)});
        const auto size = static_cast<unsigned long long>(bench::entry_size(c.path, c.part));
        std::printf("%-16s %12llu %-9s %12ld %8.2f %10s %10s  %s\n", c.name.c_str(), size,
                    "floating", floating.peak_kb, floating.seconds, "1.00", "1.00",
                    floating.out.c_str());
        // 300000 kB against 150000 kB floating prints as 2.00. The lower limits of 1 kB and 1 ms
        // keep the divisions from dividing by zero when the floating child did not start, as its
        // figures are then 0.
        std::printf("%-16s %12llu %-9s %12ld %8.2f %10.2f %10.2f  %s\n", c.name.c_str(), size,
                    c.form.c_str(), in_cell.peak_kb, in_cell.seconds,
                    static_cast<double>(in_cell.peak_kb) /
                        static_cast<double>(std::max(floating.peak_kb, 1L)),
                    in_cell.seconds / std::max(floating.seconds, 1e-3), in_cell.out.c_str());
    }
    // Takes both input workbooks with it, along with any output that a failed child left beside
    // them.
    std::filesystem::remove_all(dir);
    return 0;
}
