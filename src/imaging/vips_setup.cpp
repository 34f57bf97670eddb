#include <vips/vips8>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "core/thread.h"
#include "imaging/imaging.h"

namespace imaging {
namespace {

// The loaders a downloaded file may reach, each only from a stream or memory (never by name).
// Everything else libvips can load (PDF, FITS, MATLAB, OpenEXR, CSV, raw, vips, slides, ...) stays
// blocked, so a hostile download never reaches those parsers. BMP and ICO have decoders of our
// own (bmp_ico_decode.cpp), so ImageMagick stays blocked too.
constexpr const char* kPictureLoaders[] = {
    "VipsForeignLoadJpegSource", "VipsForeignLoadJpegBuffer",  "VipsForeignLoadPngSource",
    "VipsForeignLoadPngBuffer",  "VipsForeignLoadNsgifSource", "VipsForeignLoadNsgifBuffer",
    "VipsForeignLoadWebpSource", "VipsForeignLoadWebpBuffer",  "VipsForeignLoadTiffSource",
    "VipsForeignLoadTiffBuffer", "VipsForeignLoadSvgSource",   "VipsForeignLoadSvgBuffer",
};

// Decoders and encoders run on one thread each; only resampling and colour work spread out. A
// second worker thread pays, more only add tile buffers (measured: same time, up to twice the
// memory at eight).
int worker_threads(int wanted) { return std::clamp(wanted, 1, core::core_count()); }

// The calling thread's part of the cores, 0 outside a PictureThreads scope.
thread_local int picture_threads = 0;

// libvips reports damaged-but-readable data as GLib warnings on stderr; keep them out of the
// log's format (they go to the debug level, below the threshold).
void forward_glib_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    core::log_debug(message ? message : "");
}

}  // namespace

void init() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (VIPS_INIT("veltrano") != 0) {
            failure = vips_error_buffer();
            vips_error_clear();
            return;
        }
        // No operation cache: a cached load would keep the file's bytes (and, for file loads,
        // the file) alive after the call, and a renamed file could come back from the cache.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_concurrency_set(worker_threads(DEFAULT_THREADS_PER_PICTURE));
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader : kPictureLoaders) {
            vips_operation_block_set(loader, FALSE);
        }
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          forward_glib_message, nullptr);
    });
    if (!failure.empty()) {
        throw std::runtime_error("libvips cannot start: " + failure);
    }
}

void set_threads_per_picture(int threads) {
    init();
    vips_concurrency_set(worker_threads(threads));
}

PictureThreads::PictureThreads(int threads) : outer_(picture_threads) {
    picture_threads = worker_threads(threads);
}

PictureThreads::~PictureThreads() { picture_threads = outer_; }

namespace detail {

int threads_for_picture() { return picture_threads ? picture_threads : vips_concurrency_get(); }

vips::VImage with_picture_threads(const vips::VImage& image) {
    if (picture_threads == 0) {
        return image;
    }
    // libvips sizes the thread pool of every sink from this hint on the image it writes; the
    // operations after it carry it over from their input.
    vips::VImage hinted = image.copy();
    hinted.set(VIPS_META_CONCURRENCY, picture_threads);
    return hinted;
}

}  // namespace detail

}  // namespace imaging
