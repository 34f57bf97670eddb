#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "core/text.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging {
namespace detail {

std::string error_text(const std::exception& error) {
    std::string text = error.what();
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

DrawSize draw_at_stored_size(const SizeTarget& target) {
    return [target](PixelSize declared) {
        const Size stored = stored_size(Size{int(declared.width), int(declared.height)}, target);
        if (stored.width <= 0 || stored.height <= 0) {
            return declared;  // refused by the compressor, with the resize rule's words
        }
        return PixelSize{stored.width, stored.height};
    };
}

}  // namespace detail

namespace {

using namespace detail;
using vips::VImage;

// A very thin picture fits as zero pixels on its short side (10000 x 1 gives 1920 x 0).
void refuse_empty(Size size) {
    if (size.width <= 0 || size.height <= 0) {
        throw std::runtime_error("height and width must be > 0");
    }
}

// Largest JPEG decode scale whose picture is still at least the target size, so the Lanczos
// pass that follows only ever reduces.
int jpeg_shrink_for(Size raw, Size target) {
    for (int shrink : {8, 4, 2}) {
        if (static_cast<double>(raw.width) / shrink >= target.width &&
            static_cast<double>(raw.height) / shrink >= target.height) {
            return shrink;
        }
    }
    return 1;
}

// Lanczos 3 to exactly `target`. Alpha pictures are resampled premultiplied so transparent
// pixels lend no colour to their neighbours.
VImage resample(const VImage& image, Size target) {
    if (image.width() == target.width && image.height() == target.height) {
        return image;  // drawn at its stored size already (a vector picture)
    }
    const bool alpha = has_alpha(image);
    const VipsBandFormat format = image.format();
    VImage in = alpha ? image.premultiply() : image;
    VImage out = in.reduce(static_cast<double>(in.width()) / target.width,
                           static_cast<double>(in.height()) / target.height,
                           VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) {
        out = out.unpremultiply();
        if (vips_band_format_isint(format)) {
            out = out.linear(1.0, 0.5);  // round, not truncate
        }
        out = out.cast(format);
    }
    // libvips rounds the output size of a reduce itself; hold it to the rule's size.
    if (out.width() > target.width || out.height() > target.height) {
        out = out.crop(0, 0, std::min(out.width(), target.width),
                       std::min(out.height(), target.height));
    }
    if (out.width() < target.width || out.height() < target.height) {
        out = out.embed(0, 0, target.width, target.height,
                        VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    if (out.width() != target.width || out.height() != target.height) {
        throw std::runtime_error("resample gave " + std::to_string(out.width()) + "x" +
                                 std::to_string(out.height()));
    }
    return out;
}

const char* layout_name(const VImage& image) {
    switch (image.bands()) {
        case 1:
            return "L";
        case 2:
            return "LA";
        case 3:
            return "RGB";
        case 4:
            return image.interpretation() == VIPS_INTERPRETATION_CMYK ? "CMYK" : "RGBA";
        default:
            return "multiband";
    }
}

// JPEG holds no alpha; a picture kept as JPEG is converted in nothing, so such a layout is the
// encoder's refusal.
void jpeg_in_current_layout(const VImage& image, const std::string& path) {
    if (has_alpha(image)) {
        throw std::runtime_error(std::string("cannot write mode ") + layout_name(image) +
                                 " as JPEG");
    }
    save_jpeg(image, path, JPEG_QUALITY, true);
}

// How a picture is written, chosen by its format name.
enum class Encoding {
    Jpeg,          // JPEG again, in the layout it has
    Png,           // PNG again, palette kept
    WebpAsJpeg,    // WebP becomes JPEG, alpha composited
    SameFormat,    // GIF, TIFF, BMP: written by their own writer
    JpegFallback,  // anything without a writer becomes JPEG, alpha composited
};

Encoding encoding_for(const std::string& format_upper) {
    if (format_upper == "JPG" || format_upper == "JPEG") {
        return Encoding::Jpeg;
    }
    if (format_upper == "PNG") {
        return Encoding::Png;
    }
    if (format_upper == "WEBP") {
        return Encoding::WebpAsJpeg;
    }
    return writer_for(format_upper) ? Encoding::SameFormat : Encoding::JpegFallback;
}

// The format name that picks the encoding: the decoder's, unless the picture is resampled (then
// it has none), else the input's extension without its dot, upper-cased.
std::string output_format_name(const Picture& picture, bool resized, const std::string& input) {
    if (!resized) {
        return std::string(core::format_name(picture.format));
    }
    const std::string extension = core::extension_of(input);
    return core::ascii_upper(extension.empty() ? extension : extension.substr(1));
}

std::string two_decimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(core::to_path(path), ec);
    if (ec) {
        throw std::runtime_error(ec.message() + ": '" + path + "'");
    }
    return size;
}

void log_size_report(const std::string& input, const std::string& output) {
    const double s = static_cast<double>(size_of(input));
    const double w = static_cast<double>(size_of(output));
    const double reduction = s > 0 ? (s - w) / s * 100 : 0.0;
    core::log_info("图片压缩完成: " + input + " -> " + output);
    core::log_info("文件大小: " + two_decimals(s / 1024) + "KB -> " + two_decimals(w / 1024) +
                   "KB (减少 " + two_decimals(reduction) + "%)");
}

// What the sheet sizes a picture by when it is stored at `stored`: Original's size, when that
// differs and has no empty side.
std::optional<Size> shown_size_of(Size picture, Size stored) {
    const Size original = stored_size(picture);
    if (original == stored || original.width <= 0 || original.height <= 0) {
        return std::nullopt;
    }
    return original;
}

CompressResult avif_to_jpeg(const std::string& input, const std::string& output_path,
                            const SizeTarget& target) {
    init();
    core::log_info("格式为AVIF，转换为jpeg");
    // Reduced like every other picture, without the general road's size lines.
    const Picture picture = open_heif(input, false);
    const VImage& decoded = picture.image;
    VImage rgb = has_alpha(decoded) ? flatten_onto_white(decoded) : convert_to_rgb(decoded);
    const Size own{rgb.width(), rgb.height()};
    const Size stored = stored_size(own, target);
    if (stored != own) {
        refuse_empty(stored);
        rgb = resample(rgb, stored);
    }
    const std::string written = core::replace_extension(output_path, ".jpg");
    core::log_info("AVIF转换为全新路径-->" + written);
    save_jpeg(with_picture_threads(rgb), written, JPEG_QUALITY, false);
    return {true, written, input, shown_size_of(own, stored)};
}

std::string resize_line(Size size, const SizeTarget& target) {
    std::string line =
        "调整图片尺寸为: " + std::to_string(size.width) + "x" + std::to_string(size.height);
    if (target.resolution == Resolution::Original) {
        return line;
    }
    return "按 " + std::to_string(ppi(target.resolution)) + " ppi " + line;
}

CompressResult decode_resize_encode(const std::string& input, const std::string& output_path,
                                    std::optional<core::PictureFormat> sniffed,
                                    const SizeTarget& target) {
    init();
    core::log_info("即将打开图片--->" + input);
    // A vector picture is drawn at the size it is stored at, never at its own first.
    Picture picture =
        open_picture(input, {.sequential = true, .draw_size = draw_at_stored_size(target)});
    // Sideways photos are measured and written upright: the copy carries no orientation tag.
    const bool turned = picture.orientation >= 5;
    const Size raw = picture.declared.width > 0
                         ? Size{int(picture.declared.width), int(picture.declared.height)}
                         : Size{picture.image.width(), picture.image.height()};
    const Size upright = turned ? Size{raw.height, raw.width} : raw;
    core::log_info("原始图片尺寸: " + std::to_string(upright.width) + "x" +
                   std::to_string(upright.height));

    const Size stored = stored_size(upright, target);
    const bool resize = stored != upright;
    const std::string format = output_format_name(picture, resize, input);
    const Encoding encoding = encoding_for(core::ascii_upper(format));
    // Encodings that end in JPEG without alpha are flattened before resampling: the same picture
    // (flattening and resampling commute on premultiplied colour), at a fraction of the work.
    auto prepare_for_encoding = [&](VImage image) {
        if (encoding == Encoding::WebpAsJpeg) {
            return has_alpha(image) ? flatten_onto_white(image) : convert_to_rgb(image);
        }
        if (encoding == Encoding::JpegFallback && has_alpha(image)) {
            return flatten_onto_white(image);
        }
        return image;
    };

    if (resize) {
        core::log_info(resize_line(stored, target));
        refuse_empty(stored);
        // Resampled as stored, turned afterwards: the same picture, with less to turn.
        const Size as_stored = turned ? Size{stored.height, stored.width} : stored;
        if (picture.format == core::PictureFormat::Jpeg) {
            const int shrink = jpeg_shrink_for(raw, as_stored);
            if (shrink > 1) {
                picture = {};  // its reservation first, or the reopening would wait for itself
                picture = open_picture(input, {.sequential = true, .jpeg_shrink = shrink});
            }
        }
        picture.image = resample(prepare_for_encoding(picture.image), as_stored);
        core::log_info("img.resize结束");
    } else {
        picture.image = prepare_for_encoding(picture.image);
    }
    picture.image = with_picture_threads(picture.image);
    if (picture.orientation != 1) {
        picture.image = picture.image.copy_memory().autorot();
    }

    const std::filesystem::path folder = core::to_path(output_path).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }

    core::log_info("格式1为-->" + format);
    core::log_info("格式2为-->" + std::string(sniffed ? core::format_name(*sniffed) : ""));

    const VImage& image = picture.image;
    const std::string quality = std::to_string(JPEG_QUALITY);
    switch (encoding) {
        case Encoding::Jpeg:
            core::log_info("以JPEG格式压缩，质量=" + quality);
            jpeg_in_current_layout(image, output_path);
            break;
        case Encoding::Png:
            core::log_info("以PNG格式压缩，压缩级别=" + std::to_string(PNG_COMPRESS_LEVEL));
            save_png(image, output_path, PNG_COMPRESS_LEVEL, picture.palette, picture.palette_bits);
            break;
        case Encoding::WebpAsJpeg:
            core::log_info("将WEBP转换为JPEG格式，质量=" + quality);
            save_jpeg(image, output_path, JPEG_QUALITY, true);
            break;
        case Encoding::SameFormat:
            core::log_info("保存为原始格式: " + format);
            writer_for(core::ascii_upper(format))(image, output_path);
            break;
        case Encoding::JpegFallback:
            core::log_warning("不支持的图片格式: " + format + "，将转换为JPEG保存");
            core::log_info("以JPEG格式压缩，质量=" + quality);
            // Formats without a writer often carry alpha (SVG, ICO): the stand-in JPEG shows them
            // on white (done above) rather than refusing, or this fallback could never succeed.
            save_jpeg(image, output_path, JPEG_QUALITY, true);
            break;
    }

    log_size_report(input, output_path);
    return {true, output_path, input, shown_size_of(upright, stored)};
}

}  // namespace

CompressResult compress_image(const std::string& image_path, const std::string& output_path,
                              const SizeTarget& target) {
    const std::filesystem::path path = core::to_path(image_path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        core::log_error("图片文件不存在: " + image_path);
        return {false, "", image_path, std::nullopt};
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        core::log_error("压缩图片时出错: " + ec.message() + ": '" + image_path + "'");
        return {false, "", image_path, std::nullopt};
    }
    if (size == 0) {
        core::log_error("图片文件大小为0: " + image_path);
        return {false, "", image_path, std::nullopt};
    }
    core::log_info("原始图片文件大小: " + std::to_string(size) + " 字节");

    const SniffResult sniffed = detect_image_type_and_fix_extension(image_path);
    if (sniffed.format == core::PictureFormat::Avif) {
        return avif_to_jpeg(sniffed.path, output_path, target);
    }

    try {
        return decode_resize_encode(sniffed.path, output_path, sniffed.format, target);
    } catch (const std::exception& e) {
        core::log_error("压缩图片时出错: " + error_text(e));
    } catch (...) {
        core::log_error("压缩图片时出错: unknown error");
    }
    return {false, "", sniffed.path, std::nullopt};
}

}  // namespace imaging
