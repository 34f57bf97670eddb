// Feeds arbitrary bytes to the BMP and ICO decoders (the first byte picks one) and reads every
// pixel of what decodes: every failure must be a std::runtime_error, never a crash, an
// out-of-bounds read or an allocation beyond the pixel limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "imaging/detail.h"
#include "imaging/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    imaging::init();
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const vips::VImage image =
            data[0] & 1 ? imaging::detail::decode_ico(bytes) : imaging::detail::decode_bmp(bytes);
        (void)image.avg();
    } catch (const std::runtime_error&) {
    } catch (const vips::VError&) {
    }
    return 0;
}
