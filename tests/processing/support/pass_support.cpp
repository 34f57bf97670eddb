/*
 * Makes the inputs for tests of the workbook pass and reads back what it leaves. Pictures are
 * drawn by libvips, or laid out byte by byte for BMP and CUR, and go out as canned HTTP replies;
 * workbooks are written from short cell lists, and single package entries can then be read or
 * replaced with libzip. A recorder keeps the progress lines and status reports under one lock, so
 * a test thread can poll it while the pass runs. A fixture that cannot be built mostly throws, so
 * it does not pass for a result.
 */
#include "pass_support.h"

#include "core/paths.h"

#include <zip.h>
#include <vips/vips8>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

namespace pass_test {
namespace {

// The static local runs its initialiser once, even if threads race here. If that throws, the next
// call tries again.
void start_vips() {
    static const bool started = [] {
        if (VIPS_INIT("pass_test")) {
            throw std::runtime_error("vips_init failed");
        }
        // Keeps no finished operations, so results are not held in memory between pictures.
        vips_cache_set_max(0);
        return true;
    }();
    (void)started;
}

// Draws three bands, or four with alpha when bands is 4.
vips::VImage sample(int width, int height, int bands) {
    start_vips();
    // A gradient, so encoders have something to do and every picture differs.
    vips::VImage xy = vips::VImage::xyz(width, height);
    // Band 0 of xyz holds the column and band 1 the row. At width 40 red runs from 0 to 39 *
    // 6.375, about 248, so it fits a byte. The max avoids dividing by zero.
    vips::VImage r = xy[0] * (255.0 / std::max(1, width));
    vips::VImage g = xy[1] * (255.0 / std::max(1, height));
    vips::VImage b = (r + g) / 2;
    vips::VImage img = r.bandjoin(g).bandjoin(b);
    if (bands == 4) {
        img = img.bandjoin(xy[0] * 0 + 128);  // half transparent
    }
    // The arithmetic above yields floating point bands; the encoders get 8-bit ones, tagged as
    // sRGB.
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Low byte first, with the bytes above the count dropped: 54 in 4 bytes is 36 00 00 00 in hex. The
// count must not exceed 4, the width of value.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

// Never returns an empty string: a missing entry, a short read and an entry of zero length all end
// in the same throw.
std::string package_entry(const fs::path& path, const std::string& name) {
    int error = 0;
    zip_t* archive = zip_open(core::to_utf8(path).c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        throw std::runtime_error("zip_open failed");
    }
    zip_stat_t st;
    std::string text;
    zip_file_t* file = nullptr;
    // The size from zip_stat sets the buffer, so a single read takes the whole entry.
    if (zip_stat(archive, name.c_str(), 0, &st) == 0 &&
        (file = zip_fopen(archive, name.c_str(), 0)) != nullptr) {
        text.resize(st.size);
        const bool whole =
            zip_fread(file, text.data(), st.size) == static_cast<zip_int64_t>(st.size);
        zip_fclose(file);
        if (!whole) {
            text.clear();
        }
    }
    // Closes the archive without writing anything, before the throw below.
    zip_discard(archive);
    if (text.empty()) {
        throw std::runtime_error("cannot read " + name);
    }
    return text;
}

// Hands the entry's full text to change and stores what it returns under the same name.
void patch_package_entry(const fs::path& path, const std::string& name,
                         const std::function<std::string(std::string)>& change) {
    int error = 0;
    zip_t* archive = zip_open(core::to_utf8(path).c_str(), 0, &error);  // libzip takes UTF-8
    if (!archive) {
        throw std::runtime_error("zip_open failed");
    }
    zip_stat_t st;
    if (zip_stat(archive, name.c_str(), 0, &st) != 0) {
        throw std::runtime_error("no entry " + name);
    }
    std::string text(st.size, '\0');
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (!file || zip_fread(file, text.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
        throw std::runtime_error("cannot read " + name);
    }
    zip_fclose(file);
    const std::string changed = change(text);  // zip_close reads it
    zip_source_t* source = zip_source_buffer(archive, changed.data(), changed.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
        throw std::runtime_error("cannot replace " + name);
    }
    // The replacement reaches the disk only here.
    if (zip_close(archive) != 0) {
        throw std::runtime_error("zip_close failed");
    }
}

// The suffix picks the encoder. libvips allocates the buffer with GLib, hence the copy and g_free.
std::string encoded(const vips::VImage& image, const char* suffix) {
    start_vips();
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string jpeg_bytes(int width, int height) { return encoded(sample(width, height, 3), ".jpg"); }
std::string png_bytes(int width, int height, bool alpha) {
    return encoded(sample(width, height, alpha ? 4 : 3), ".png");
}
std::string gif_bytes(int width, int height) { return encoded(sample(width, height, 3), ".gif"); }
std::string webp_bytes(int width, int height) { return encoded(sample(width, height, 3), ".webp"); }
std::string tiff_bytes(int width, int height) { return encoded(sample(width, height, 3), ".tif"); }

// Not every libvips build can write AVIF; an empty string tells the caller so.
std::string avif_bytes(int width, int height) {
    try {
        return encoded(sample(width, height, 3), ".avif");
    } catch (const std::exception&) {
        return {};
    }
}

std::string bmp_bytes(int width, int height) {
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15, and (15 + 3) & ~3 gives 16.
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(height);
    std::string out = "BM";
    // The pixels start after a 14-byte file header and a 40-byte info header, 54 in all.
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    // A positive height means rows are stored bottom up, so y = 0 below is the bottom row.
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, pixels, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = 0; y < height; ++y) {
        std::string row(stride, '\0');
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            // Bytes go blue, green, red, and wrap past 255: x = 40 gives 280, stored as 24.
            row[x * 3] = static_cast<char>(x * 7);
            row[x * 3 + 1] = static_cast<char>(y * 5);
            row[x * 3 + 2] = static_cast<char>(200);
        }
        out += row;
    }
    return out;
}

std::string cur_bytes(int width, int height) {
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // The mask has one bit per pixel, in rows padded to 32 bits: width 33 takes 8 bytes.
    const std::uint32_t mask_stride = (w + 31) / 32 * 4;
    const std::uint32_t entry = 40 + w * h * 4 + mask_stride * h;
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 2, 2);  // type 2: a cursor
    put_le(out, 1, 2);
    // One byte per side: 256 is stored as 0, which the format reads as 256.
    put_le(out, w, 1);
    put_le(out, h, 1);
    put_le(out, 0, 2);
    put_le(out, w / 2, 2);  // hot spot where an icon keeps planes and bit depth
    put_le(out, h / 2, 2);
    put_le(out, entry, 4);
    // The image data follows the 6-byte header and its single 16-byte entry.
    put_le(out, 6 + 16, 4);
    put_le(out, 40, 4);
    put_le(out, w, 4);
    put_le(out, h * 2, 4);  // picture and mask
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    for (int i = 0; i < 6; ++i) {
        put_le(out, 0, 4);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out += {static_cast<char>(x * 7), static_cast<char>(y * 5), static_cast<char>(200),
                    static_cast<char>(255)};
        }
    }
    // A mask of zeros masks nothing out; the alpha of 255 makes each pixel opaque.
    out.append(std::size_t{mask_stride} * h, '\0');
    return out;
}

void write_workbook(const fs::path& path, const std::vector<FixtureSheet>& sheets) {
    using xlsx_fixtures::CellSpec;
    std::vector<xlsx_fixtures::SheetSpec> specs;
    for (const FixtureSheet& sheet : sheets) {
        xlsx_fixtures::SheetSpec& fixture = specs.emplace_back();
        fixture.title = sheet.title;
        fixture.column_widths = sheet.column_widths;
        fixture.row_heights = sheet.row_heights;
        fixture.active = sheet.active;
        fixture.selection = sheet.selection;
        for (const FixtureCell& cell : sheet.cells) {
            CellSpec& out = fixture.cells.emplace_back();
            out.row = cell.row;
            out.column = cell.column;
            out.text = cell.text;
            // The first match wins: formula, then hyperlink, then number. A formula replaces the
            // text, while a link keeps it beside the url.
            if (!cell.formula.empty()) {
                out.kind = CellSpec::Kind::Formula;
                out.text = cell.formula;
            } else if (!cell.hyperlink.empty()) {
                out.kind = CellSpec::Kind::Url;  // "internal:..." passes through as it is
                out.url = cell.hyperlink;
            } else if (cell.number) {
                out.kind = CellSpec::Kind::Number;
                out.number = *cell.number;
            }
        }
    }
    xlsx_fixtures::write_workbook(path, specs);
}

// Writes an ordinary one-sheet workbook first, then empties its sheet list, leaving the sheet's
// own entry in the package.
void write_workbook_without_sheets(const fs::path& path) {
    write_workbook(path, {{"Sheet1", {{1, 1, "x"}}}});
    patch_package_entry(path, "xl/workbook.xml", [](std::string xml) {
        const size_t begin = xml.find("<sheets>");
        const size_t end = xml.find("</sheets>");
        if (begin == std::string::npos || end == std::string::npos) {
            throw std::runtime_error("no <sheets>");
        }
        // The 9 is the length of "</sheets>", so the closing tag goes too.
        return xml.replace(begin, end + 9 - begin, "<sheets/>");
    });
}

void PictureSite::add(const std::string& path, Resource resource) {
    testhttp::Reply reply;
    reply.status = resource.status;
    // An empty type adds no Content-Type header to the reply.
    if (!resource.content_type.empty()) {
        reply.headers = {{"Content-Type", resource.content_type}};
    }
    reply.body = std::move(resource.body);
    reply.delay_before_head = resource.delay;
    server_.add_route(path, std::move(reply));
}

std::string with_site(std::string text, const PictureSite& site) {
    const std::string key = "{site}";
    // Each search starts again from the beginning, so the loop ends only because the site's url
    // does not contain the key.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), site.url(""));
    }
    return text;
}

// These limits stay far below the 30000 ms delay of the stop test's hanging links.
fetch::FetchConfig quick_fetch_config() {
    fetch::FetchConfig config;
    config.head = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
    config.get = {std::chrono::milliseconds(500), std::chrono::milliseconds(3000)};
    return config;
}

void RecordingObserver::progress(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Called after the lock is released, so the callback may itself ask for lines() or reports().
    // It runs on the reporting thread, so a stop flag it sets is in place before progress()
    // returns.
    if (on_progress) {
        on_progress(line);
    }
}

void RecordingObserver::status(const processing::StatusReport& report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
}

std::vector<std::string> RecordingObserver::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Returns a copy taken under the lock, which stays valid while the pass adds more reports.
std::vector<processing::StatusReport> RecordingObserver::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

// Plain files are ignored; no folder, or more than one, throws.
fs::path only_subfolder(const fs::path& parent) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.is_directory()) {
            found.push_back(entry.path());
        }
    }
    if (found.size() != 1) {
        throw std::runtime_error("expected one folder in " + parent.string());
    }
    return found.front();
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(core::to_utf8(entry.path().filename()));
    }
    // Directory order is unspecified, so sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pass_test

namespace processing {

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// StatusReport.
void PrintTo(const StatusReport& report, std::ostream* out) {
    auto field = [out](const char* name, const auto& value) {
        *out << name << "=";
        // Tests presence, not value: a count of 0 prints as 0, not as absent.
        if (value) {
            *out << *value;
        } else {
            *out << "(absent)";
        }
        *out << " ";
    };
    field("row", report.row);
    field("sheet", report.sheet);
    field("success", report.success);
    field("failed", report.failed);
    field("total", report.total);
    field("skipped", report.skipped);
}

}  // namespace processing
