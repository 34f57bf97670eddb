#pragma once
// The picture formats the program tells apart, their names, and the rules by which each step
// recognises them from a file's leading bytes. The steps ask different questions on purpose, so
// each keeps its own table (all of them in picture_format.cpp, side by side):
// - the download only asks whether a body without an image type is plausibly a picture, and
//   which extension to give it: any RIFF file counts as WebP;
// - the sniffer names the five formats whose extension it corrects: RIFF only when the first 16
//   bytes name WEBP, and AVIF by its brand;
// - the decoders ask which of them can read the bytes, checking each format's structure far
//   enough to tell it from other data (a BMP's header size, an icon's entry count).
#include <cstdint>
#include <optional>
#include <string_view>

namespace core {

enum class PictureFormat : std::uint8_t {
    Jpeg,
    Png,
    Gif,
    Webp,
    Tiff,
    Bmp,
    Ico,
    Cur,  // a cursor: an icon file whose entries carry a hot spot
    Svg,
    Avif,
    Heif,  // any still picture of the ISO-BMFF family libheif reads, AVIF included
};

// Upper-case short name, as logs and results show it: "JPEG", "PNG", "GIF", "WEBP", "TIFF",
// "BMP", "ICO", "CUR", "SVG", "AVIF", "HEIF".
std::string_view format_name(PictureFormat format);

// The format's file extension, lower case with its dot: ".jpg", ".png", ".gif", ".webp",
// ".tiff", ".bmp", ".ico", ".cur", ".svg", ".avif", ".heic".
std::string_view format_extension(PictureFormat format);

// How many leading bytes the download and the sniffer look at.
inline constexpr std::size_t SIGNATURE_BYTES = 16;

// The download's table, on the first bytes of a body: JPEG, PNG, GIF, any RIFF file as WebP, BMP.
std::optional<PictureFormat> download_signature(std::string_view head);

// The sniffer's table, on at most the first SIGNATURE_BYTES bytes: JPEG, PNG, GIF, WebP, AVIF.
std::optional<PictureFormat> sniffed_format(std::string_view head);

// How many leading bytes decodable_format wants: every signature, and an SVG's root element
// after its XML prologue.
inline constexpr std::size_t CONTENT_BYTES = 4096;

// The decoders' table, on the file's first CONTENT_BYTES bytes (fewer when it is shorter). An
// AVIF file is Heif here: libheif reads the whole family and tells which one it holds.
std::optional<PictureFormat> decodable_format(std::string_view head);

// Whether the bytes begin with a signature the download's table gives the format: the check
// before a picture's bytes are stored as that format.
bool has_signature(std::string_view head, PictureFormat format);

}  // namespace core
