#pragma once
// Internal pieces shared by the sniffer, the compressor and the placement helpers.
#include <vips/vips8>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/picture_format.h"
#include "imaging/decode_budget.h"
#include "imaging/imaging.h"

namespace imaging::detail {

// The options of one libvips call, owned until the call takes them over (VImage::call deletes
// them whether it succeeds or throws), so none leak when code between throws.
using Options = std::unique_ptr<vips::VOption>;
inline Options own(vips::VOption* options) { return Options(options); }

// --- file bytes --------------------------------------------------------------------------------

// A whole file read into a libvips blob, for decoders that want all of it at once (libheif,
// BMP and ICO). Non-ASCII paths work everywhere; no file stays open.
class FileBytes {
  public:
    explicit FileBytes(const std::string& path);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::string_view view() const;
    VipsBlob* blob() const { return blob_; }

  private:
    VipsBlob* blob_ = nullptr;
};

// --- decoding ----------------------------------------------------------------------------------

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize& other) const = default;
};

struct Picture {
    DecodeBudget::Reservation memory;  // what the decode may hold; given back last
    std::shared_ptr<FileBytes> bytes;  // the images below may read from it; keep it before them
    vips::VImage image;
    core::PictureFormat format = core::PictureFormat::Png;  // as decoded
    bool palette = false;                                   // the source stored palette indices
    int palette_bits = 8;                                   // bits per palette index of the source
    int orientation = 1;  // EXIF orientation still to apply (1: upright)
    PixelSize declared;   // a vector picture's own size, which it may be drawn at another; else 0
};

// The size to draw a vector picture at, given the size it declares.
using DrawSize = std::function<PixelSize(PixelSize declared)>;

// A vector picture drawn at the size the compressor stores it at for `target` (stored_size);
// at its declared size when that would leave no pixels, which the compressor then refuses.
DrawSize draw_at_stored_size(const SizeTarget& target);

struct OpenOptions {
    bool sequential = false;  // pixels read once, top to bottom
    int jpeg_shrink = 1;      // 1, 2, 4 or 8: JPEG decoded at reduced scale
    bool full_size = false;   // written at its own size, not reduced to the size limit
    DrawSize draw_size = {};  // unset: a vector picture is drawn at its declared size
};

// Decodes the file by content. Only the header is read here; pixels come on demand, streamed
// from a descriptor opened here (libvips holds its own duplicate, closed when the last image
// using it goes, so nothing stays open after the caller's images are gone). The decode's memory
// is reserved from the process's DecodeBudget first (waiting for it, if need be) and held by the
// picture. Throws std::runtime_error for unknown content and for pictures beyond
// MAX_PICTURE_PIXELS; DecodeWaitCancelled when the wait was stopped.
Picture open_picture(const std::string& path, const OpenOptions& options = {});

// A HEIF or AVIF file's primary picture, decoded whole (its memory reserved as open_picture's).
Picture open_heif(const std::string& path, bool full_size);

struct PictureHeader {
    PixelSize size;
    core::PictureFormat format = core::PictureFormat::Png;
};

// Size and format by content from the headers alone (a BMP's rows checked to be all there):
// nothing is unfolded or reserved.
PictureHeader read_picture_header(const std::string& path);

// Throws when width x height is beyond MAX_PICTURE_PIXELS.
void check_pixel_limit(std::int64_t width, std::int64_t height);

// --- libheif -----------------------------------------------------------------------------------

struct HeifInfo {
    int width = 0;
    int height = 0;
    bool has_alpha = false;
    core::PictureFormat format = core::PictureFormat::Heif;  // Avif or Heif
};

// Primary picture's size from the container, nothing decoded. Throws std::runtime_error.
HeifInfo read_heif_info(std::string_view bytes);

// Primary picture decoded to 8-bit interleaved RGB or RGBA (with alpha when it has any), as an
// image that owns its pixels. Throws std::runtime_error.
vips::VImage decode_heif(std::string_view bytes);

// --- BMP, ICO and CUR ------------------------------------------------------------------------

// Whole BMP file (BITMAPINFOHEADER and later, OS/2 headers; 1 to 32 bits; RLE4/RLE8; bit fields)
// decoded to 8-bit RGB, or RGBA when some pixel is not opaque, as an image owning its pixels.
// Throws std::runtime_error for damaged or unsupported files and beyond MAX_PICTURE_PIXELS.
vips::VImage decode_bmp(std::string_view bytes);

// The BMP's picture read from `bytes` row by row as libvips asks for it (nothing of the picture's
// size is allocated); `bytes` must outlive the image and every image made from it. Throws as
// decode_bmp.
vips::VImage bmp_image(std::string_view bytes);

// The picture size the BMP's headers declare, checked as decode_bmp checks them.
PixelSize bmp_size(std::string_view bytes);

// The largest picture of an ICO or CUR file, by what its payload's own header says.
struct IcoEntry {
    std::string_view bytes;  // within the file's bytes
    PixelSize size;
    bool png = false;
};
IcoEntry ico_entry(std::string_view bytes);

// The picture of ico_entry (PNG entries through libvips' PNG loader, DIB entries with their
// transparency mask), as decode_bmp.
vips::VImage decode_ico(std::string_view bytes);

#ifdef _WIN32
// --- SVG on Windows (svg_decode_windows.cpp) ---------------------------------------------------

// The picture an SVG file draws, as 8-bit RGBA drawn on demand, at the size `draw_size` gives for
// the one libvips gives it on Linux; nothing outside the file is read. Throws std::runtime_error
// for damaged or hostile files and beyond MAX_PICTURE_PIXELS (checked before anything is drawn).
struct DrawnSvg {
    vips::VImage image;
    PixelSize declared;
};
DrawnSvg decode_svg(std::string_view bytes, const DrawSize& draw_size);
#endif

// An interlaced PNG decoded whole by libpng at 8 bits per channel (16-bit samples reduced,
// palettes and transparency chunks expanded), as an image owning its pixels. Throws
// std::runtime_error for damaged files and beyond MAX_PICTURE_PIXELS.
vips::VImage decode_png_8bit(const std::string& path);

// --- SVG filters (svg_filters.cpp) -------------------------------------------------------------

// What drawing an SVG picture's filters costs, per pixel of the picture drawn at `scale` times
// its declared size: passes of one filter primitive over the picture, summed over every element
// as often as it is drawn, and the most pictures one filter holds at once. Throws
// std::runtime_error for filters the renderer cannot take and for a document that is no XML.
struct SvgFilterCost {
    double passes = 0;
    int results = 0;
};
SvgFilterCost svg_filter_cost(std::string_view bytes, double scale);

// Filter passes over the pixels of one SVG picture that its drawing may take: about 15 s of work
// (measured with librsvg 2.54: a blur pass over a million pixels takes some 70 ms on one core).
inline constexpr double SVG_FILTER_WORK = 200'000'000;

// The picture as a BMP file: 24-bit, or 32-bit with alpha when it has any.
std::string bmp_bytes(const vips::VImage& image);

// The picture as a one-frame GIF: at most 255 colours (libimagequant) and one transparent
// index, for pixels with alpha below one half.
std::string gif_bytes(const vips::VImage& image);

// --- pixels and encoders -----------------------------------------------------------------------

// The libvips threads a picture compressed on the calling thread spreads over: its
// PictureThreads part, else the process-wide number.
int threads_for_picture();

// The image with the calling thread's PictureThreads part as its thread hint, or unchanged
// outside such a scope.
vips::VImage with_picture_threads(const vips::VImage& image);

bool has_alpha(const vips::VImage& image);

// Eight bits per channel, colour (grey expanded, CMYK and 16-bit converted), alpha kept.
vips::VImage to_srgb8(const vips::VImage& image);

// Alpha composited over opaque white (grey expanded to three channels), 8-bit RGB out.
vips::VImage flatten_onto_white(const vips::VImage& image);

// Alpha dropped without compositing, grey expanded, 8-bit RGB out.
vips::VImage convert_to_rgb(const vips::VImage& image);

// Encoders, streaming to a file at a UTF-8 path (replaced if it exists) or to memory.
void save_jpeg(const vips::VImage& image, const std::string& path, int quality, bool optimize);
void save_png(const vips::VImage& image, const std::string& path, int compression, bool palette,
              int palette_bits);
std::string png_bytes(const vips::VImage& image, int compression);

// Writers for formats kept as they are ("GIF", "TIFF", "BMP"); nullptr when there is none.
using Writer = void (*)(const vips::VImage&, const std::string& path);
Writer writer_for(std::string_view format);

}  // namespace imaging::detail

namespace imaging::detail {

// An exception's text on one line (libvips stacks several lines, each ending in a newline).
std::string error_text(const std::exception& error);

}  // namespace imaging::detail
