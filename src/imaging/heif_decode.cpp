/*
 * Reads the size, alpha and format of a HEIF or AVIF picture held in memory, or decodes its
 * primary picture into a libvips image. Both entry points start with open_primary, which parses
 * the caller's bytes without copying them, so that buffer must stay valid until they return. The
 * decoded image owns its own pixels and depends on neither the buffer nor libheif afterwards.
 */
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/c_handle.h"
#include "core/thread.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging::detail {
namespace {

using Context = core::CHandle<heif_context, heif_context_free>;
using Handle = core::CHandle<heif_image_handle, heif_image_handle_release>;
using Image = core::CHandle<heif_image, heif_image_release>;

// Turns a libheif status into an exception, with a fixed text when the message is null or empty.
void check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(error.message && *error.message ? error.message : "libheif error");
    }
}

// The container parsed from memory (the bytes must outlive it) and its primary picture.
struct Opened {
    // Members are destroyed in reverse order, so the handle goes before its context.
    Context context;
    Handle handle;
};

Opened open_primary(std::string_view bytes) {
    Opened opened;
    opened.context.reset(heif_context_alloc());
    if (!opened.context) {
        throw std::bad_alloc();
    }
    check(heif_context_read_from_memory_without_copy(opened.context.get(), bytes.data(),
                                                     bytes.size(), nullptr));
    heif_image_handle* handle = nullptr;
    check(heif_context_get_primary_image_handle(opened.context.get(), &handle));
    opened.handle.reset(handle);
    return opened;
}

}  // namespace

HeifInfo read_heif_info(std::string_view bytes) {
    const Opened opened = open_primary(bytes);
    HeifInfo info;
    info.width = heif_image_handle_get_width(opened.handle.get());
    info.height = heif_image_handle_get_height(opened.handle.get());
    info.has_alpha = heif_image_handle_has_alpha_channel(opened.handle.get()) != 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The brands stand at the start of the file, so 4096 bytes at most are passed on: a 300-byte
    // input gives 300, a 10 MB one 4096.
    const int length = static_cast<int>(std::min<size_t>(bytes.size(), 4096));
    // Without either AVIF brand, the picture is reported as Heif.
    const bool av1 = heif_has_compatible_brand(data, length, "avif") ||
                     heif_has_compatible_brand(data, length, "avis");
    info.format = av1 ? core::PictureFormat::Avif : core::PictureFormat::Heif;
    return info;
}

vips::VImage decode_heif(std::string_view bytes) {
    init();
    const Opened opened = open_primary(bytes);
    heif_image_handle* handle = opened.handle.get();
    const int width = heif_image_handle_get_width(handle);
    const int height = heif_image_handle_get_height(handle);
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("AVIF picture has no pixels");
    }
    // The container's size is what the decoder will allocate: refuse a bomb before decoding.
    check_pixel_limit(width, height);
    // Eight cores give two threads, a single core gives one.
    heif_context_set_max_decoding_threads(opened.context.get(), std::min(2, core::core_count()));

    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const int bands = alpha ? 4 : 3;
    heif_image* raw = nullptr;
    // Interleaved 8-bit chroma: libheif reduces deeper pictures to 8 bits and expands grey.
    check(heif_decode_image(handle, &raw, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            nullptr));
    // Takes ownership at once, so the later throws still release the decoded picture.
    const Image decoded(raw);
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    // The copy is sized by what was decoded, not by what the container declared.
    const int out_width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int out_height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || out_width <= 0 || out_height <= 0) {
        throw std::runtime_error("libheif returned no pixels");
    }

    const size_t row = static_cast<size_t>(out_width) * bands;
    const size_t size = row * static_cast<size_t>(out_height);
    // GLib's allocator is needed because the image later frees this memory with g_free; the "try"
    // form returns null instead of aborting.
    auto* pixels = static_cast<uint8_t*>(g_try_malloc(size));
    if (!pixels) {
        throw std::bad_alloc();
    }
    // Rows are copied one by one because the stride may include padding: 5 RGB pixels fill 15
    // bytes, but the next row may start at 16.
    for (int y = 0; y < out_height; ++y) {
        std::memcpy(pixels + row * y, plane + static_cast<size_t>(stride) * y, row);
    }
    // From here the image owns the buffer, so it must not be freed here.
    vips::VImage image = vips::VImage::new_from_memory_steal(pixels, size, out_width, out_height,
                                                             bands, VIPS_FORMAT_UCHAR);
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace imaging::detail
