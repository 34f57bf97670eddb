// Whole passes at each stored resolution, over one workbook of the pictures that matter, in each
// placement form and at two display heights: each stored picture has the pixels its display
// needs, in its own format, upright, with its transparency; the result is otherwise original's,
// byte for byte (sizes, anchors, extents, cell-picture parts), as openpyxl and the in-cell reader
// read it back.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "pass_support.h"
#include "processing/placement.h"
#include "processing/run_settings.h"
#include "processing/workbook_pass.h"
#include "xlsx/cell_pictures.h"

namespace processing {
namespace {

using imaging::Resolution;
using pass_test::encoded;
using pass_test::PictureSite;
using pass_test::RecordingObserver;
using pass_test::TempDir;
using vips::VImage;
using xlsx::Placement;
namespace fs = std::filesystem;

// The order is that of the sizes in Picture::at_100 and at_20, which the test reads with the same
// index. Original stays first because index 0 reuses the baseline run.
const Resolution RESOLUTIONS[] = {Resolution::Original, Resolution::Print, Resolution::Screen,
                                  Resolution::Email};

// Arithmetic in libvips yields float pixels, so they are brought back to 8 bits. The sRGB tag
// makes three bands count as RGB and a fourth as alpha when the picture is encoded.
VImage uchar(const VImage& image) {
    return image.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The image gets as many bands as `colour` has values: three for RGB, four for RGBA.
VImage solid(int width, int height, const std::vector<double>& colour) {
    return uchar(VImage::black(width, height).new_from_image(colour));
}

// Left half `left`, right half `right`, with a gradient over both so the encoders have work.
VImage halves(int width, int height, const std::vector<double>& left,
              const std::vector<double>& right) {
    VImage picture = solid(width, height, right).insert(solid(width / 2, height, left), 0, 0);
    // Four values mean RGBA, and the gradient would alter the alpha band too, so such pictures
    // keep their exact 0 and 255.
    if (left.size() == 4) {
        return picture;  // transparency exact
    }
    // The sum of the coordinates adds from 0 to just under 20 to colours scaled by 0.9. A red of
    // 230 thus runs from 207 to almost 227, and a 20 from 18 to almost 38, which keeps both well
    // inside the tolerance of near().
    const VImage xy = VImage::xyz(width, height);
    return uchar(picture * 0.9 + (xy[0] + xy[1]) * (20.0 / (width + height)));
}

const std::vector<double> RED{230, 20, 20}, BLUE{20, 20, 230};

// A picture the site serves, together with what its stored form must look like after a pass.
struct Picture {
    const char* file;  // served as; the cell's file name keeps its extension
    const char* content_type;
    std::string bytes;
    // As libvips names the loader when the test decodes the file from memory, hence the "_buffer"
    // endings.
    const char* loader;  // of the stored picture
    bool alpha = false;  // as decoded
    bool palette = false;
    // Left half red, right half blue; upright (red on top) when sideways; left half transparent;
    // red, blue and transparent thirds.
    enum class Look { Halves, Sideways, TransparentLeft, PaletteThirds } look = Look::Halves;
    // The stored size at original, 220, 150 and 96 ppi, at display heights 100 and 20.
    std::vector<imaging::Size> at_100, at_20;
};

// The order fixes the rows: entry i goes to row i + 2 of the workbook, and the test finds stored
// files and cells by that rule.
std::vector<Picture> pictures() {
    // Setting metadata changes the image, so it is done on a copy. A page height of 300 splits the
    // 600 rows into two frames of 400 x 300, which is why the expected original size is 400 x 300.
    VImage two_frames = halves(400, 600, RED, BLUE).copy();
    two_frames.set("page-height", 300);
    // Flat colours without a gradient, so few palette entries are needed. Red covers columns 0 to
    // 149, blue 150 to 224, and the remaining 75 stay transparent.
    const VImage palette = solid(300, 200, {0, 0, 0, 0})
                               .insert(solid(150, 200, {255, 0, 0, 255}), 0, 0)
                               .insert(solid(75, 200, {0, 0, 255, 255}), 150, 0);
    // Orientation 6 asks the viewer to turn the picture 90 degrees clockwise: 600 x 400 with red
    // on the left becomes 400 x 600 with red on top.
    VImage turned = halves(600, 400, RED, BLUE).copy();
    turned.set("orientation", 6);
    std::vector<Picture> list;
    // The expected sizes take the height first, then the width from the source's proportions, both
    // rounded. At height 100 and 220 ppi: 100 * 220 / 96 = 229.2 gives 229, and 229 * 800 / 600 =
    // 305.3 gives 305. At height 20 and 150 ppi: 31.25 gives 31, and 31 * 4 / 3 = 41.3 gives 41.
    list.push_back({"photo.jpg",
                    "image/jpeg",
                    encoded(halves(800, 600, RED, BLUE), ".jpg[Q=90]"),
                    "jpegload_buffer",
                    false,
                    false,
                    Picture::Look::Halves,
                    {{800, 600}, {305, 229}, {208, 156}, {133, 100}},
                    {{800, 600}, {61, 46}, {41, 31}, {27, 20}}});
    list.push_back({"alpha.png",
                    "image/png",
                    encoded(halves(640, 480, {0, 0, 0, 0}, {20, 20, 230, 255}), ".png"),
                    "pngload_buffer",
                    true,
                    false,
                    Picture::Look::TransparentLeft,
                    {{640, 480}, {305, 229}, {208, 156}, {133, 100}},
                    {{640, 480}, {61, 46}, {41, 31}, {27, 20}}});
    // Red, blue and transparent thirds: a palette with a transparent entry.
    list.push_back({"palette.png",
                    "image/png",
                    encoded(palette, ".png[palette,Q=100,dither=0]"),
                    "pngload_buffer",
                    true,
                    true,
                    Picture::Look::PaletteThirds,
                    {{300, 200}, {300, 200}, {234, 156}, {150, 100}},
                    {{300, 200}, {69, 46}, {47, 31}, {30, 20}}});
    // The first frame, as GIFs are stored (decoded as RGBA from a palette).
    list.push_back({"anim.gif",
                    "image/gif",
                    encoded(two_frames, ".gif"),
                    "gifload_buffer",
                    true,
                    true,
                    Picture::Look::Halves,
                    {{400, 300}, {305, 229}, {208, 156}, {133, 100}},
                    {{400, 300}, {61, 46}, {41, 31}, {27, 20}}});
    // Sizes are those of the upright picture: at height 100 and 96 ppi, 100 * 400 / 600 = 66.7
    // gives 67 x 100.
    list.push_back({"sideways.jpg",
                    "image/jpeg",
                    encoded(turned, ".jpg[Q=90]"),
                    "jpegload_buffer",
                    false,
                    false,
                    Picture::Look::Sideways,
                    {{400, 600}, {153, 229}, {104, 156}, {67, 100}},
                    {{400, 600}, {31, 46}, {21, 31}, {13, 20}}});
    // Pictures are not enlarged. 220 ppi at height 20 would need 46 rows, more than the 40 there
    // are, so the size stays; 150 ppi needs 31 and gives 47 x 31.
    list.push_back({"small.png",
                    "image/png",
                    encoded(halves(60, 40, RED, BLUE), ".png"),
                    "pngload_buffer",
                    false,
                    false,
                    Picture::Look::Halves,
                    {{60, 40}, {60, 40}, {60, 40}, {60, 40}},
                    {{60, 40}, {60, 40}, {47, 31}, {30, 20}}});
    // Shown 59 wide at 20 px (20 / 39 x 117 falls just short of 60); stored 60 x 20 at 96 ppi,
    // it must still show 59.
    list.push_back({"thin.png",
                    "image/png",
                    encoded(halves(117, 39, RED, BLUE), ".png"),
                    "pngload_buffer",
                    false,
                    false,
                    Picture::Look::Halves,
                    {{117, 39}, {117, 39}, {117, 39}, {117, 39}},
                    {{117, 39}, {117, 39}, {93, 31}, {60, 20}}});
    return list;
}

std::vector<double> pixel(const VImage& image, int x, int y) { return image.getpoint(x, y); }

// Compares only the bands `expected` names, so RED also matches an RGBA pixel whatever its alpha;
// at() throws when the image has fewer bands. The margin of 40 leaves room for the gradient and
// for lossy encoding.
bool near(const std::vector<double>& actual, const std::vector<double>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::abs(actual.at(i) - expected[i]) > 40) {
            return false;
        }
    }
    return true;
}

// What one pass left behind, in a form that can be compared with another pass over the same input.
struct RunResult {
    fs::path job;
    fs::path workbook;
    std::vector<std::string> run_log;     // stamps and folders replaced
    std::vector<std::string> size_lines;  // the diagnostic log's lines about display sizes
};

// Runs once for each placement form. Every test gets its own site, workbook and picture list, and
// calls run() as often as it needs on that one input.
class Resolutions : public ::testing::TestWithParam<Placement> {
  protected:
    void SetUp() override {
        // libvips has to be started before pictures() draws and encodes anything.
        ASSERT_EQ(VIPS_INIT("resolution_tests"), 0);
        list = pictures();
        // A heading row, so the pictures begin in row 2; their links go in column B beside their
        // names.
        std::vector<pass_test::FixtureCell> cells{{1, 1, "名称"}, {1, 2, "图片"}};
        for (size_t i = 0; i < list.size(); ++i) {
            site.add(std::string("/") + list[i].file, {200, list[i].content_type, list[i].bytes});
            const auto row = static_cast<std::uint32_t>(i + 2);
            cells.push_back({row, 1, list[i].file});
            cells.push_back({row, 2, site.url(std::string("/") + list[i].file)});
        }
        pass_test::write_workbook(input, {{"S", cells}});
    }

    // Makes one full pass over the shared input. Height and resolution name the output folder,
    // which keeps the runs of a test apart.
    RunResult run(int height, Resolution resolution) {
        const fs::path out = dir / (std::to_string(height) + "_" +
                                    std::string(imaging::resolution_name(resolution)));
        // In place before the pass starts, so that the log lines about sizes are captured.
        core::LogCapture log;
        RecordingObserver observer;
        WorkbookPass pass(observer, pass_test::quick_fetch_config());
        pass.set_placement(GetParam());
        pass.set_resolution(resolution);
        const PassResult result = pass.process_xlsx(input.string(), out.string(), height);
        EXPECT_EQ(result.processed_images, static_cast<int>(list.size()));
        RunResult run;
        run.job = core::to_path(*pass.output_dir());
        for (const auto& file : fs::directory_iterator(run.job)) {
            // Only the top of the job folder is listed; the stored pictures lie in a subfolder and
            // are not looked at here.
            if (file.path().extension() == ".xlsx") {
                run.workbook = file.path();
            }
        }
        // Date and time as eight digits, an underscore and six digits, which differ between runs.
        const std::regex stamp("\\d{8}_\\d{6}");
        for (std::string line : observer.lines()) {
            line = std::regex_replace(line, stamp, "{stamp}");
            const std::string folder = out.string();
            // Replaces every occurrence of the folder. The loop ends because the replacement does
            // not contain the path it looks for. Without this, two runs could never have equal
            // lines, as their folders differ.
            for (size_t at; (at = line.find(folder)) != std::string::npos;) {
                line.replace(at, folder.size(), "{out}");
            }
            run.run_log.push_back(line);
        }
        for (const std::string& line : log.messages()) {
            // Keeps only lines that mention a display size, so lines about other things cannot
            // make two resolutions differ.
            if (line.find("显示尺寸") != std::string::npos) {
                run.size_lines.push_back(line);
            }
        }
        return run;
    }

    // The stored file of the picture in row `row`.
    fs::path stored(const RunResult& run, std::uint32_t row) const {
        // Row, column and sheet title: the first picture is "2_2_S". The extension is left out of
        // the comparison, so the caller need not know which one the file was given.
        const std::string stem = std::to_string(row) + "_2_S";
        for (const auto& file : fs::directory_iterator(run.job / core::to_path("压缩后图片"))) {
            if (core::to_utf8(file.path().stem()) == stem) {
                return file.path();
            }
        }
        // A missing file ends the test here with the row named, rather than later with an empty
        // path.
        throw std::runtime_error("no stored picture for row " + std::to_string(row));
    }

    // Comes before `input`, whose path is built from it.
    TempDir dir{"veltrano-resolution"};
    PictureSite site;
    fs::path input = dir / "book.xlsx";
    std::vector<Picture> list;
};

// Media parts keep their names but lose their contents. A picture part that was added, dropped or
// renamed still shows up as a difference; changed pixels do not.
std::map<std::string, std::string> non_media_entries(const fs::path& workbook) {
    std::map<std::string, std::string> entries;
    for (auto& [name, content] : xlsx_fixtures::read_entries(workbook)) {
        entries[name] = name.rfind("xl/media/", 0) == 0 ? std::string() : content;
    }
    return entries;
}

// A multiset, so neither names nor order matter, yet two pictures with equal bytes must still be
// there twice.
std::multiset<std::string> media_bytes(const fs::path& workbook) {
    std::multiset<std::string> media;
    for (auto& [name, content] : xlsx_fixtures::read_entries(workbook)) {
        if (name.rfind("xl/media/", 0) == 0) {
            media.insert(content);
        }
    }
    return media;
}

TEST_P(Resolutions, StoredPixelsFollowTheDisplayAndNothingElseChanges) {
    const Placement form = GetParam();
    for (const int height : {100, 20}) {
        // The baseline for this height. Display sizes depend on the height, so the runs at 100 and
        // at 20 each need their own.
        const RunResult original = run(height, Resolution::Original);
        const nlohmann::json original_dump = xlsx_fixtures::openpyxl_dump(original.workbook);
        for (size_t r = 0; r < std::size(RESOLUTIONS); ++r) {
            const Resolution resolution = RESOLUTIONS[r];
            SCOPED_TRACE(std::to_string(height) + " px at " +
                         std::string(imaging::resolution_name(resolution)));
            // At index 0 the baseline is compared with itself; the checks on stored size, format
            // and colours still count there.
            const RunResult ours = r == 0 ? original : run(height, resolution);

            std::multiset<std::string> stored_bytes;
            for (size_t i = 0; i < list.size(); ++i) {
                const Picture& p = list[i];
                SCOPED_TRACE(p.file);
                const fs::path path = stored(ours, static_cast<std::uint32_t>(i + 2));
                const std::string bytes = xlsx_fixtures::read_file(path);
                stored_bytes.insert(bytes);
                // libvips reads from this buffer without copying it, so `bytes` has to outlive
                // `image`.
                const VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
                const imaging::Size expected = (height == 100 ? p.at_100 : p.at_20)[r];
                EXPECT_EQ(image.width(), expected.width);
                EXPECT_EQ(image.height(), expected.height);
                EXPECT_EQ(std::string(image.get_string("vips-loader")), p.loader);
                // libvips sets this field for pictures decoded from a palette, and a type of 0
                // means the field is absent. It shows that shrinking did not turn a palette
                // picture into a full-colour one.
                EXPECT_EQ(image.get_typeof("palette-bit-depth") != 0, p.palette);
                EXPECT_EQ(vips_image_hasalpha(image.get_image()) != 0, p.alpha);
                // No tag, or the value for upright: the turn must be in the pixels, otherwise a
                // viewer would apply it a second time.
                EXPECT_TRUE(image.get_typeof("orientation") == 0 ||
                            image.get_int("orientation") == 1);
                const int w = image.width(), h = image.height();
                switch (p.look) {
                    case Picture::Look::Halves:
                        // Colours are sampled at the outer edges, far from the seam where scaling
                        // blends red and blue.
                        EXPECT_TRUE(near(pixel(image, 0, h / 2), RED));
                        EXPECT_TRUE(near(pixel(image, w - 1, h / 2), BLUE));
                        break;
                    case Picture::Look::Sideways:
                        EXPECT_TRUE(near(pixel(image, w / 2, 0), RED));
                        EXPECT_TRUE(near(pixel(image, w / 2, h - 1), BLUE));
                        break;
                    case Picture::Look::TransparentLeft:
                        // The last band is alpha, and it has to survive scaling as exactly 0 and
                        // 255.
                        EXPECT_EQ(pixel(image, 0, h / 2).back(), 0);
                        EXPECT_EQ(pixel(image, w - 1, h / 2).back(), 255);
                        break;
                    case Picture::Look::PaletteThirds:
                        EXPECT_TRUE(near(pixel(image, 0, h / 2), {255, 0, 0, 255}));
                        // Blue lies between 4/8 and 6/8 of the width, so 5/8 is its middle at any
                        // size: column 187 of 300, column 18 of 30.
                        EXPECT_TRUE(near(pixel(image, w * 5 / 8, h / 2), {0, 0, 255, 255}));
                        EXPECT_EQ(pixel(image, w - 1, h / 2).back(), 0);
                        break;
                }
            }
            // The workbook holds the pictures as stored, and apart from them is original's:
            // row heights, column widths, anchors and extents, cell-picture parts, log lines.
            EXPECT_EQ(media_bytes(ours.workbook), stored_bytes);
            // Compared as bytes, so even a different extent or column width in the XML would fail.
            EXPECT_EQ(non_media_entries(ours.workbook), non_media_entries(original.workbook));
            EXPECT_EQ(ours.size_lines, original.size_lines);
            std::vector<std::string> run_log = ours.run_log;
            // The one line of the run log that may differ from the baseline.
            const std::string named =
                "图片分辨率: " + std::string(imaging::resolution_label(resolution));
            const auto line = std::find(run_log.begin(), run_log.end(), named);
            // At original no such line is written. Otherwise it must appear exactly once: it is
            // taken out, a second one is looked for, and the rest has to equal the baseline.
            if (resolution == Resolution::Original) {
                EXPECT_EQ(line, run_log.end());
            } else {
                ASSERT_NE(line, run_log.end());
                run_log.erase(line);
                EXPECT_EQ(std::find(run_log.begin(), run_log.end(), named), run_log.end());
            }
            EXPECT_EQ(run_log, original.run_log);

            // openpyxl reads the same workbook but for the pictures' pixel sizes.
            nlohmann::json dump = xlsx_fixtures::openpyxl_dump(ours.workbook);
            nlohmann::json& images = dump["sheets"][0]["images"];
            // openpyxl reports floating pictures only, so the in-cell forms must list none. The
            // assertion also guards the indexing below.
            ASSERT_EQ(images.size(), form == Placement::Floating ? list.size() : 0u);
            for (size_t i = 0; i < images.size(); ++i) {
                const imaging::Size expected = (height == 100 ? list[i].at_100 : list[i].at_20)[r];
                EXPECT_EQ(images[i]["size"],
                          nlohmann::json::array({expected.width, expected.height}));
                // Once checked, the pixel size is overwritten with the baseline's, so that the
                // whole dump can be compared in one step.
                images[i]["size"] = original_dump["sheets"][0]["images"][i]["size"];
            }
            EXPECT_EQ(dump, original_dump);
            // The in-cell forms are read by a separate resolver, which must find each picture in
            // column B, from B2 on, with the same bytes as its stored file.
            if (form != Placement::Floating) {
                const xlsx_fixtures::CellPictureCheck check =
                    xlsx_fixtures::resolve_cell_pictures(ours.workbook);
                EXPECT_EQ(check.problems, std::vector<std::string>{});
                ASSERT_EQ(check.pictures.size(), list.size());
                for (size_t i = 0; i < list.size(); ++i) {
                    EXPECT_EQ(check.pictures[i].cell, "B" + std::to_string(i + 2));
                    EXPECT_EQ(
                        check.pictures[i].bytes,
                        xlsx_fixtures::read_file(stored(ours, static_cast<std::uint32_t>(i + 2))));
                }
            }
        }
    }
}

// The worker's text parameters name the resolution as the command line does.
TEST(ResolutionSettings, ParametersNameTheResolution) {
    // No parameter means original, and a resolution outside the known ones is refused instead of
    // falling back to it.
    EXPECT_EQ(settings_from_params({}).resolution, Resolution::Original);
    EXPECT_EQ(settings_from_params({{"resolution", "150"}}).resolution, Resolution::Screen);
    EXPECT_EQ(settings_from_params({{"resolution", "original"}}).resolution, Resolution::Original);
    EXPECT_THROW(settings_from_params({{"resolution", "300"}}), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Forms, Resolutions,
                         ::testing::Values(Placement::Floating, Placement::Excel, Placement::Wps),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                             // Becomes the ending of the test's name, so it must differ between
                             // forms and hold only characters GoogleTest accepts there.
                             return std::string(placement_name(info.param));
                         });

}  // namespace
}  // namespace processing
