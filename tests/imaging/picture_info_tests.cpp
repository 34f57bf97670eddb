// What placement asks of a picture file: its pixel size and format by content, and a PNG copy for
// formats spreadsheet programs do not show.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include "core/picture_format.h"
#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace imaging_test;
using namespace std::string_literals;

// Round trips through reading a picture's size and encoding it as PNG, with pictures built in the
// tests. A case carries a generator instead of bytes, so its picture is made inside the running
// test and not while the parameter list is built. The test writes it under a misleading extension,
// compares size and format, then decodes the PNG copy with libvips to compare size and colour.
// Separate tests expect std::runtime_error for input that is no picture, and for a cut file whose
// size can still be read.
struct InfoCase {
    const char* name;
    const char* file;  // extension deliberately unrelated to the content
    std::function<std::string()> bytes;
    const char* format;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class ImagingPictureInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(ImagingPictureInfo, ReadsSizeAndFormatByContentAndEncodesPng) {
    const InfoCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder.path(c.file);
    write_bytes(path, c.bytes());

    const imaging::PictureInfo info = imaging::read_picture_info(path);
    EXPECT_EQ(info.width, 30);
    EXPECT_EQ(info.height, 17);
    EXPECT_EQ(core::format_name(info.format), c.format);

    const std::string png = imaging::encode_as_png(path);
    const std::string png_path = folder.path("copy.png");
    write_bytes(png_path, png);
    const Decoded decoded = decode(png_path);
    EXPECT_EQ(decoded.loader, "pngload_buffer");
    EXPECT_EQ(decoded.image.width(), 30);
    EXPECT_EQ(decoded.image.height(), 17);
    const auto value = pixel(decoded.image, 3, 3);
    // Lossy formats such as JPEG and AVIF shift the colour a little, so red may lie from 188 to
    // 212 and green from 28 to 52 where the sample has 200 and 40.
    EXPECT_NEAR(value[0], 200, 12);
    EXPECT_NEAR(value[1], 40, 12);
}

vips::VImage sample() { return solid(30, 17, {200, 40, 90}); }

INSTANTIATE_TEST_SUITE_P(
    Formats, ImagingPictureInfo,
    testing::Values(
        InfoCase{"jpeg", "a.png", [] { return jpeg_bytes(sample()); }, "JPEG"},
        InfoCase{"png", "a.gif", [] { return png_bytes(sample()); }, "PNG"},
        InfoCase{"gif", "a.jpg", [] { return gif_bytes(sample()); }, "GIF"},
        InfoCase{"webp", "a.jpg", [] { return webp_bytes(sample()); }, "WEBP"},
        InfoCase{"tiff", "a.jpg", [] { return tiff_bytes(sample()); }, "TIFF"},
        InfoCase{"bmp", "a.jpg", [] { return bmp_bytes(sample()); }, "BMP"},
        InfoCase{"ico", "a.png", [] { return ico_bytes(sample()); }, "ICO"},
        InfoCase{"avif", "a.jpg", [] { return avif_bytes(sample()); }, "AVIF"},
        InfoCase{
            "svg", "a.png",
            [] {
                // The svg delimiter is needed because the fill value ends in a bracket followed by
                // a quote, which would close a plain raw string early.
                return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="17">)svg"
                       R"svg(<rect width="30" height="17" fill="rgb(200,40,90)"/></svg>)svg"s;
            },
            "SVG"}),
    [](const testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

TEST(ImagingPictureInfoErrors, RefusesNonPicturesAndBombs) {
    TempFolder folder;
    // 30000 x 30000 claims 900 million pixels over the data of a tiny picture, and both calls must
    // refuse it. The empty string stands for a file without a single byte.
    for (const std::string& bytes : {"not a picture"s, png_claiming(30000, 30000), ""s}) {
        const std::string path = folder.path("x.png");
        write_bytes(path, bytes);
        EXPECT_THROW(imaging::read_picture_info(path), std::runtime_error);
        EXPECT_THROW(imaging::encode_as_png(path), std::runtime_error);
    }
    EXPECT_THROW(imaging::read_picture_info(folder.path("missing.png")), std::runtime_error);
}

// A file whose header is whole and whose pixels are cut short tells its size, yet is no picture
// to place: decoded whole once, it fails with the decoder's text; what decodes passes.
TEST(ImagingDecodeWhole, PicturesCutShortFailWhereTheirSizeStillReads) {
    TempFolder folder;
    const vips::VImage picture = textured(300, 200);
    void* data = nullptr;
    size_t size = 0;
    // png_bytes takes no interlace option, so the picture is written through libvips itself, which
    // hands back a buffer the caller must release.
    picture.write_to_buffer(".png", &data, &size, vips::VImage::option()->set("interlace", true));
    const std::string interlaced(static_cast<const char*>(data), size);
    g_free(data);
    const struct {
        const char* name;
        std::string bytes;
        bool decodes;
    } cases[] = {
        {"whole.png", interlaced, true},
        {"cut.png", interlaced.substr(0, interlaced.size() / 2), false},
        {"whole.jpg", jpeg_bytes(picture), true},
        {"whole.bmp", bmp_bytes(picture), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path(c.name);
        write_bytes(path, c.bytes);
        // The width must read as 300 for the cut file too: its first half still includes the
        // header, so a readable size does not prove that the picture decodes.
        EXPECT_EQ(imaging::read_picture_info(path).width, 300);
        if (c.decodes) {
            EXPECT_NO_THROW(imaging::decode_whole(path));
        } else {
            EXPECT_THROW(imaging::decode_whole(path), std::runtime_error);
        }
    }
}

}  // namespace
