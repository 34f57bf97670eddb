#pragma once
// Picture preparation: format sniffing, compression, and what placement needs to know of a
// picture file. Paths are UTF-8 text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

struct CompressResult {
    bool success = false;
    std::string written_path;  // empty on failure
    std::string input_path;    // where the input file lies now
};

// Failures of the AVIF conversion are thrown (std::exception); those of every other format are
// logged and returned as a failed result.
CompressResult compress_image(const std::string& image_path, const std::string& output_path);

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
