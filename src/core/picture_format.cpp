#include "core/picture_format.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/text.h"

namespace core {
namespace {

using namespace std::string_view_literals;

struct Description {
    PictureFormat format;
    std::string_view name;
    std::string_view extension;
};

constexpr std::array<Description, 11> kDescriptions = {{
    {PictureFormat::Jpeg, "JPEG", ".jpg"},
    {PictureFormat::Png, "PNG", ".png"},
    {PictureFormat::Gif, "GIF", ".gif"},
    {PictureFormat::Webp, "WEBP", ".webp"},
    {PictureFormat::Tiff, "TIFF", ".tiff"},
    {PictureFormat::Bmp, "BMP", ".bmp"},
    {PictureFormat::Ico, "ICO", ".ico"},
    {PictureFormat::Cur, "CUR", ".cur"},
    {PictureFormat::Svg, "SVG", ".svg"},
    {PictureFormat::Avif, "AVIF", ".avif"},
    {PictureFormat::Heif, "HEIF", ".heic"},
}};

const Description& describe(PictureFormat format) {
    for (const Description& d : kDescriptions) {
        if (d.format == format) {
            return d;
        }
    }
    return kDescriptions.front();  // unreachable: every enumerator has its row
}

// One row of a recognition table: the bytes the data begins with and, where that is too weak a
// sign, a further test of the same bytes. The first row that matches wins.
struct Row {
    PictureFormat format;
    std::string_view lead;
    bool (*also)(std::string_view bytes) = nullptr;
};

template <std::size_t N>
std::optional<PictureFormat> first_match(const std::array<Row, N>& table, std::string_view bytes) {
    for (const Row& row : table) {
        if (bytes.starts_with(row.lead) && (row.also == nullptr || row.also(bytes))) {
            return row.format;
        }
    }
    return std::nullopt;
}

std::uint32_t read_be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t read_le32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

constexpr std::string_view kJpeg = "\xFF\xD8\xFF"sv;
constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n"sv;

// --- the download ------------------------------------------------------------------------------

constexpr std::array<Row, 6> kDownload = {{
    {PictureFormat::Jpeg, kJpeg},
    {PictureFormat::Png, kPng},
    {PictureFormat::Gif, "GIF87a"sv},
    {PictureFormat::Gif, "GIF89a"sv},
    {PictureFormat::Webp, "RIFF"sv},  // WebP begins so, and so does every other RIFF file
    {PictureFormat::Bmp, "BM"sv},
}};

// --- the sniffer -------------------------------------------------------------------------------

bool names_webp(std::string_view b) { return contains(b, "WEBP"sv); }

// The brand may stand anywhere in the bytes the sniffer reads; a file that names "avif" only
// among its compatible brands further on is not taken for one.
bool names_avif(std::string_view b) {
    return (b.starts_with("\0\0\0"sv) && contains(b, "ftyp"sv) && contains(b, "avif"sv)) ||
           contains(b, "ftypavif"sv);
}

constexpr std::array<Row, 6> kSniffer = {{
    {PictureFormat::Jpeg, kJpeg},
    {PictureFormat::Png, kPng},
    {PictureFormat::Gif, "GIF87a"sv},
    {PictureFormat::Gif, "GIF89a"sv},
    {PictureFormat::Webp, "RIFF"sv, names_webp},
    {PictureFormat::Avif, ""sv, names_avif},
}};

// --- the decoders ------------------------------------------------------------------------------

bool is_webp(std::string_view b) { return b.size() >= 12 && b.substr(8, 4) == "WEBP"sv; }

// The brands of an ISO-BMFF "ftyp" box that libheif reads as a still picture.
bool is_heif(std::string_view b) {
    if (b.size() < 16 || b.substr(4, 4) != "ftyp"sv) {
        return false;
    }
    const std::size_t box = std::min<std::size_t>(read_be32(b, 0), b.size());
    static constexpr std::array kBrands = {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "heim"sv,
                                           "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv};
    auto known = [&](std::string_view brand) {
        for (auto k : kBrands) {
            if (brand == k) {
                return true;
            }
        }
        return false;
    };
    if (known(b.substr(8, 4))) {
        return true;
    }
    for (std::size_t at = 16; at + 4 <= box; at += 4) {
        if (known(b.substr(at, 4))) {
            return true;
        }
    }
    return false;
}

// "BM" alone is too weak a sign; the DIB header that follows has one of a few known sizes.
bool has_dib_header(std::string_view b) {
    if (b.size() < 18) {
        return false;
    }
    switch (read_le32(b, 14)) {
        case 12:
        case 16:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124:
            return true;
        default:
            return false;
    }
}

// An icon or cursor directory that holds at least one entry.
bool has_entries(std::string_view b) { return b.size() >= 6 && (b[4] != 0 || b[5] != 0); }

bool is_svg(std::string_view b) {
    std::string_view head = b.substr(0, CONTENT_BYTES);
    if (head.starts_with("\xEF\xBB\xBF"sv)) {
        head.remove_prefix(3);
    }
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || head[first] != '<') {
        return false;
    }
    return contains(head, "<svg"sv);
}

constexpr std::array<Row, 12> kDecoders = {{
    {PictureFormat::Jpeg, kJpeg},
    {PictureFormat::Png, kPng},
    {PictureFormat::Gif, "GIF87a"sv},
    {PictureFormat::Gif, "GIF89a"sv},
    {PictureFormat::Webp, "RIFF"sv, is_webp},
    {PictureFormat::Tiff, "II*\0"sv},
    {PictureFormat::Tiff, "MM\0*"sv},
    {PictureFormat::Heif, ""sv, is_heif},
    {PictureFormat::Bmp, "BM"sv, has_dib_header},
    {PictureFormat::Ico, "\0\0\1\0"sv, has_entries},
    {PictureFormat::Cur, "\0\0\2\0"sv, has_entries},
    {PictureFormat::Svg, ""sv, is_svg},
}};

}  // namespace

std::string_view format_name(PictureFormat format) { return describe(format).name; }

std::string_view format_extension(PictureFormat format) { return describe(format).extension; }

std::optional<PictureFormat> download_signature(std::string_view head) {
    return first_match(kDownload, head.substr(0, SIGNATURE_BYTES));
}

std::optional<PictureFormat> sniffed_format(std::string_view head) {
    return first_match(kSniffer, head.substr(0, SIGNATURE_BYTES));
}

std::optional<PictureFormat> decodable_format(std::string_view head) {
    return first_match(kDecoders, head.substr(0, CONTENT_BYTES));
}

bool has_signature(std::string_view head, PictureFormat format) {
    for (const Row& row : kDownload) {
        if (row.format == format && head.starts_with(row.lead)) {
            return true;
        }
    }
    return false;
}

}  // namespace core
