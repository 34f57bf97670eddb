/*
 * Opens a workbook's zip archive from bytes in memory and works out which part a relationship
 * target names. Both constructors end in open(), which turns away unusable input and then fills
 * the name list and two lookup maps, so that an index from find() is also the entry's index in the
 * archive. Content comes through a Reader, which weighs the recorded sizes before opening the
 * entry and counts the inflated bytes as they arrive; Package::read() gathers its chunks into one
 * string. The path functions at the end work on text alone, except find_target(), which looks its
 * result up.
 */
#include "xlsx/package.h"

#include <algorithm>
#include <memory>
#include <set>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/text.h"
#include "xlsx/types.h"

namespace xlsx::detail {

namespace {

bool starts_with_bytes(const std::string& bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::string_view(bytes).substr(0, prefix.size()) == prefix;
}

std::string read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code passed in, a failed query gives false instead of a filesystem exception,
    // so a missing file and a folder share this message.
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw Error("the workbook file does not exist or is not a file: " + core::to_utf8(path));
    }
    // Opened shared with writers: a spreadsheet program keeps the workbook it shows open.
    try {
        return core::read_file(core::to_utf8(path));
    } catch (const std::exception& e) {
        throw Error(e.what());  // "cannot open '<path>': <reason>", or "cannot read ..."
    }
}

// Some Windows zip tools write backslashes between folders; the format's separator is "/".
std::string entry_name(const char* raw) {
    std::string name = raw ? raw : "";
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

[[noreturn]] void bomb(const std::string& part) {
    throw RefusedError("the workbook is refused: its part " + part +
                       " inflates beyond any real workbook's size (zip bomb)");
}

[[noreturn]] void too_big(const std::string& part) {
    throw RefusedError("the workbook is refused: its part " + part + " inflates to more than " +
                       std::to_string(MAX_ENTRY_SIZE >> 20) +
                       " MiB, beyond any real workbook (zip bomb)");
}

}  // namespace

Package::Package(const std::filesystem::path& path)
    : bytes_(read_file(path)), label_(core::to_utf8(path)) {
    open();
}

Package::Package(std::string bytes, std::string label)
    : bytes_(std::move(bytes)), label_(std::move(label)) {
    open();
}

Package::~Package() = default;

void Package::open() {
    // Tested before the archive is opened, because libzip would merely report that there is no
    // zip.
    if (starts_with_bytes(bytes_, "\xD0\xCF\x11\xE0")) {
        throw Error(
            "the file is an encrypted workbook or a legacy .xls file, not an .xlsx workbook: " +
            label_);
    }
    if (bytes_.empty()) {
        throw Error("the workbook file is empty: " + label_);
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from bytes_, which must stay
    // unchanged while the archive is open.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw Error("cannot read the workbook: " + label_);
    }
    // On success the archive owns the source; on failure the caller still does, hence the
    // zip_source_free below. The code is taken from error before zip_error_fini clears it.
    archive_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive_) {
        const int code = zip_error_code_zip(&error);
        zip_source_free(source);
        zip_error_fini(&error);
        if (code == ZIP_ER_EXISTS) {
            refuse_duplicate();
        }
        // A zip cut short has lost the directory at its end, which libzip also reports as
        // ZIP_ER_NOZIP. Testing the first bytes before that code tells a truncated workbook from a
        // file that was never a zip.
        if (starts_with_bytes(bytes_, "PK\x03\x04") || starts_with_bytes(bytes_, "PK\x05\x06")) {
            throw Error("the workbook is truncated or damaged (its zip archive is incomplete): " +
                        label_);
        }
        if (code == ZIP_ER_NOZIP) {
            throw Error("not a valid .xlsx workbook (no zip archive): " + label_);
        }
        throw Error("the workbook is truncated or damaged: " + label_);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
        names_.push_back(entry_name(name));
        // libzip compares names as stored, so "xl\a.xml" beside "xl/a.xml" collides only here,
        // after entry_name(). Names differing only in case are accepted: by_lower_name_ keeps the
        // first, and find() still reaches the other by its exact spelling.
        if (!by_name_.emplace(names_.back(), names_.size() - 1).second) {
            throw_duplicate(names_.back());
        }
        by_lower_name_.emplace(core::ascii_lower(names_.back()), names_.size() - 1);
    }
}

void Package::throw_duplicate(const std::string& name) const {
    throw Error("the workbook is damaged: its zip archive holds two entries named \"" + name +
                "\": " + label_);
}

void Package::refuse_duplicate() const {
    // Opened again without the consistency check only to name the entry that is there twice.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    std::string duplicate;
    if (archive) {
        std::set<std::string> seen;
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count && duplicate.empty(); ++i) {
            std::string name = entry_name(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
            if (!seen.insert(name).second) {
                duplicate = std::move(name);
            }
        }
        // Discarding the archive frees its source too, so zip_source_free is needed only where
        // this second open failed.
        zip_discard(archive);
    } else if (source) {
        zip_source_free(source);
    }
    if (!duplicate.empty()) {
        throw_duplicate(duplicate);
    }
    throw Error("the workbook is damaged: its zip archive holds two entries of the same name: " +
                label_);
}

std::optional<std::size_t> Package::find(std::string_view name) const {
    if (const auto it = by_name_.find(std::string(name)); it != by_name_.end()) {
        return it->second;
    }
    if (const auto it = by_lower_name_.find(core::ascii_lower(name)); it != by_lower_name_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::string Package::read(std::size_t index, std::uint64_t limit) const {
    Reader reader(*this, index);
    std::string content;
    char buffer[1 << 16];
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) {
        content.append(buffer, n);
        // Checked after the append, so content may briefly exceed the limit by up to one 64 KiB
        // buffer; exactly limit bytes pass. The Reader's own caps apply as well, even under a
        // larger limit.
        if (content.size() > limit) {
            bomb(name(index));
        }
    }
    return content;
}

// Borrows the package's archive, so a Reader must be destroyed before its package.
Package::Reader::Reader(const Package& package, std::size_t index) : part_(package.name(index)) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(package.archive(), index, 0, &st) != 0) {
        throw Error("the workbook is damaged: cannot read its part " + part_);
    }
    declared_ = (st.valid & ZIP_STAT_SIZE) ? st.size : MAX_ENTRY_SIZE;
    if (st.valid & ZIP_STAT_COMP_SIZE) {
        compressed_ = st.comp_size;
    }
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD && st.encryption_method != ZIP_EM_NONE) {
        throw Error("the workbook's part " + part_ + " is encrypted and cannot be read");
    }
    if (declared_ > MAX_ENTRY_SIZE) {
        too_big(part_);
    }
    // Parts recorded at 32 MiB or less skip the ratio test. Above that the whole-number quotient
    // decides: 40 MiB from 80 KiB gives 512 and is refused, from 100 KiB it gives 409 and passes.
    // The max prevents a division by zero when the compressed size is zero or not recorded.
    if (declared_ > RATIO_FLOOR &&
        declared_ / std::max<std::uint64_t>(compressed_, 1) > MAX_RATIO) {
        bomb(part_);
    }
    // Opened last, because a constructor that throws never runs its destructor: a check failing
    // after this would leave the entry open.
    file_ = zip_fopen_index(package.archive(), index, 0);
    if (!file_) {
        throw Error("the workbook is damaged: cannot open its part " + part_ + " (" +
                    zip_strerror(package.archive()) + ")");
    }
}

Package::Reader::~Reader() {
    if (file_) {
        zip_fclose(file_);
    }
}

std::size_t Package::Reader::read(char* buffer, std::size_t size) {
    const zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) {
        throw Error("the workbook is truncated or damaged: cannot inflate its part " + part_ +
                    " (" + zip_file_strerror(file_) + ")");
    }
    total_ += static_cast<std::uint64_t>(n);
    // The recorded size may lie; the bytes actually inflated decide.
    if (total_ > declared_ || total_ > MAX_ENTRY_SIZE) {
        // The size reached picks the error. A part recorded as 1,000 bytes that yields 1,500 is
        // reported as damaged; one recorded as 40 MiB that runs past it is refused as a bomb,
        // since total_ is then above the 32 MiB floor.
        if (total_ > MAX_ENTRY_SIZE) {
            too_big(part_);
        }
        if (total_ > declared_ && total_ <= RATIO_FLOOR) {
            throw Error("the workbook is damaged: its part " + part_ + " is longer than recorded");
        }
        bomb(part_);
    }
    return static_cast<std::size_t>(n);
}

std::optional<std::size_t> find_target(const Package& package, std::string_view source_part,
                                       std::string_view target) {
    // For "my%20sheet.xml" the entry "my sheet.xml" is tried first; an entry that really has "%20"
    // in its name is found by the second attempt.
    if (const auto index = package.find(resolve_target(source_part, target))) {
        return index;
    }
    return package.find(resolve_target(source_part, target, false));
}

// From "xl/worksheets/sheet1.xml", the target "../drawings/drawing1.xml" joins to
// "xl/worksheets/../drawings/drawing1.xml", where ".." removes "worksheets" and leaves
// "xl/drawings/drawing1.xml". A leading "/" starts from the package root instead.
std::string resolve_target(std::string_view source_part, std::string_view target, bool decode) {
    std::string path;
    if (!target.empty() && target[0] == '/') {
        path = std::string(target.substr(1));
    } else {
        const auto slash = source_part.rfind('/');
        path = slash == std::string_view::npos
                   ? std::string(target)
                   : std::string(source_part.substr(0, slash + 1)) + std::string(target);
    }
    // Normalise "." and ".." segments.
    std::vector<std::string> segments;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string segment = path.substr(begin, end - begin);
        if (segment == "..") {
            // A ".." with no folder left to remove is dropped.
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        begin = end + 1;
    }
    std::string result;
    for (const auto& segment : segments) {
        if (!result.empty()) {
            result += '/';
        }
        result += segment;
    }
    if (!decode) {
        return result;
    }
    // Targets may be percent-encoded ("%20" for a blank); zip names are not.
    std::string decoded;
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Decoding follows the split into segments, so a slash from "%2F" does not separate
        // folders here. A "%" without two hex digits after it is kept, and decoding happens once:
        // "%2520" becomes "%20".
        if (result[i] == '%' && i + 2 < result.size() &&
            std::isxdigit(static_cast<unsigned char>(result[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(result[i + 2]))) {
            decoded += static_cast<char>(std::stoi(result.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += result[i];
        }
    }
    return decoded;
}

std::string rels_part_of(std::string_view part) {
    const auto slash = part.rfind('/');
    // An empty part gives "_rels/.rels", the relationships of the package itself.
    if (slash == std::string_view::npos) {
        return "_rels/" + std::string(part) + ".rels";
    }
    return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) +
           ".rels";
}

std::string relative_target(std::string_view from, std::string_view to) {
    const auto from_slash = from.rfind('/');
    const std::string_view from_dir =
        from_slash == std::string_view::npos ? "" : from.substr(0, from_slash + 1);
    // Common leading folders.
    std::size_t common = 0;
    // common moves only at a slash, so that whole folders are shared: "xl/work/" and
    // "xl/worksheets/" agree on seven characters but share just "xl/".
    for (std::size_t i = 0; i < from_dir.size() && i < to.size() && from_dir[i] == to[i]; ++i) {
        if (from_dir[i] == '/') {
            common = i + 1;
        }
    }
    std::string result;
    // One "../" for each folder of from_dir that is not shared: between "xl/worksheets/" and
    // "xl/drawings/drawing1.xml" that is one, giving "../drawings/drawing1.xml".
    for (std::size_t i = common; i < from_dir.size(); ++i) {
        if (from_dir[i] == '/') {
            result += "../";
        }
    }
    result += to.substr(common);
    return result;
}

}  // namespace xlsx::detail
