#pragma once
// Picture preparation: format sniffing, compression, and what placement needs to know of a
// picture file. Paths are UTF-8 text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/picture_format.h"

namespace imaging {

inline constexpr int MAX_WIDTH = 1920;
inline constexpr int MAX_HEIGHT = 2600;
inline constexpr int JPEG_QUALITY = 70;
inline constexpr int PNG_COMPRESS_LEVEL = 3;

// Pictures larger than this many pixels are refused before any pixel is decoded: a few
// kilobytes of PNG or AVIF can claim a size that would exhaust memory. Same order as the
// usual image libraries' default (twice Pillow's warning threshold).
inline constexpr std::int64_t MAX_PICTURE_PIXELS = 178'956'970;

// Memory that the pictures being decoded at one time may hold together, whatever the number of
// cells in flight: a picture whose decode would pass what is left waits for others to finish,
// and one that needs more than all of it decodes alone. A few kilobytes of GIF, WebP or icon can
// unfold into hundreds of megabytes each. Above the largest picture within the pixel limit at
// four bytes a pixel, so a legitimate picture never waits for itself.
inline constexpr std::uint64_t DECODE_MEMORY_BUDGET = std::uint64_t{1} << 30;

// Starts the image library once (operation cache off, picture decoders only); every function
// below calls it on first use.
void init();

// What decoding needs from a program's main thread, held there for as long as pictures are
// decoded; a program with a Qt application object of its own needs none. On Windows, where Qt
// draws SVG pictures, their text needs Qt's font database, which comes only with an application
// object: this makes one when the process has none. Elsewhere it does nothing.
class MainThreadSetup {
  public:
#ifdef _WIN32
    MainThreadSetup();
    ~MainThreadSetup();
    MainThreadSetup(const MainThreadSetup&) = delete;
    MainThreadSetup& operator=(const MainThreadSetup&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
#else
    MainThreadSetup() {}
#endif
};

inline constexpr int DEFAULT_THREADS_PER_PICTURE = 2;

// Threads libvips spreads one picture's work over (at most the cores), DEFAULT_THREADS_PER_PICTURE
// unless set. A caller that compresses several pictures at once sets 1: its own threads already
// fill the cores, and each extra libvips thread adds tile buffers (measured: lower peak memory at
// the same time).
void set_threads_per_picture(int threads);

// While it lives, pictures compressed on the calling thread spread over `threads` libvips
// threads (at most the cores) instead of the number set above: a caller that shares the cores
// among the compressions it runs at once gives each its part. Scopes nest.
class PictureThreads {
  public:
    explicit PictureThreads(int threads);
    ~PictureThreads();
    PictureThreads(const PictureThreads&) = delete;
    PictureThreads& operator=(const PictureThreads&) = delete;

  private:
    int outer_;
};

struct SniffResult {
    std::string path;                           // current path of the file
    std::optional<core::PictureFormat> format;  // JPEG, PNG, GIF, WebP, AVIF, or absent
};

// Never throws.
SniffResult detect_image_type_and_fix_extension(const std::string& image_path);

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// How many pixels a picture is stored with. Original, the default, keeps the picture's own size
// within MAX_WIDTH x MAX_HEIGHT. A resolution stores what the sheet shows: the pixels per inch of
// the picture at its display height, at 100 % zoom on a 96-DPI screen (a sheet pixel being 1/96
// inch), so 96 stores as many pixels as are shown.
enum class Resolution { Original = 0, Print = 220, Screen = 150, Email = 96 };
inline constexpr Resolution RESOLUTIONS[] = {Resolution::Original, Resolution::Print,
                                             Resolution::Screen, Resolution::Email};

inline int ppi(Resolution resolution) { return static_cast<int>(resolution); }
// As the command line takes them: "original", "220", "150", "96".
std::optional<Resolution> resolution_by_name(std::string_view name);
std::string_view resolution_name(Resolution resolution);
// As the window offers them: "原始尺寸（最大 1920×2600，默认）", "高清（220 ppi）", ...
std::string_view resolution_label(Resolution resolution);

struct SizeTarget {
    Resolution resolution = Resolution::Original;
    int display_height = 0;  // pixels the sheet shows the picture high
};

// The size an upright picture of `picture` pixels is stored at. Original: fitted to the size
// limit when larger (ratio, product, truncation; a very thin picture can come out 0 on its short
// side, which the compressor refuses). A resolution: height round(display_height x ppi / 96),
// width in proportion, never larger than Original's and at least 1 pixel on each side.
Size stored_size(Size picture, const SizeTarget& target = {});

struct CompressResult {
    bool success = false;
    std::string written_path;  // empty on failure
    std::string input_path;    // where the input file lies now
    // Set when the written picture is smaller than Original would store it: that size, by which
    // the sheet still sizes the picture, so that only the stored pixels differ.
    std::optional<Size> shown_size;
};

// Failures of the AVIF conversion are thrown (std::exception); those of every other format are
// logged and returned as a failed result.
CompressResult compress_image(const std::string& image_path, const std::string& output_path,
                              const SizeTarget& target = {});

struct PictureInfo {
    int width = 0;
    int height = 0;
    core::PictureFormat format = core::PictureFormat::Png;  // as the decoders read it
};

// Pixel size and format of a picture file, by content. Throws std::runtime_error when the file
// is no picture the decoders accept.
PictureInfo read_picture_info(const std::string& path);

// Decodes every pixel of the picture at `path` once, streamed (nothing of it kept), within the
// decode memory budget; a vector picture drawn at the size it would be stored at. Throws
// std::runtime_error with the decoder's text when any part of it cannot be read: a file whose
// header is whole and whose pixels are cut short is no picture to place.
void decode_whole(const std::string& path);

// The picture at `path` encoded as PNG at its own pixel size (first frame). Throws on failure.
std::string encode_as_png(const std::string& path);

}  // namespace imaging
