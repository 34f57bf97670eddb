/*
 * Gives each added picture a media part by looking for an earlier one with equal bytes. part_for
 * narrows the candidates by format and size, then by a CRC-32 of the head, then by SHA-256, and
 * computes each key when a second picture makes it necessary. The levels hold indices into
 * stored_, where a computed checksum or digest is kept for later calls. stored_ and the plan keep
 * pointers to the pictures, so these must stay in place, and the single buffer_ rules out
 * concurrent calls.
 */
#include "xlsx/media_index.h"

#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/file_io.h"
#include "core/paths.h"
#include "xlsx/drawing.h"
#include "xlsx/save_plan.h"
#include "xlsx/types.h"

namespace xlsx::detail {

namespace {

// Pictures are read 1 MiB at a time; the buffer holds two pieces, so that two pictures can be
// compared side by side.
constexpr std::size_t PIECE = std::size_t{1} << 20;
// What the checksum covers: different pictures of one size almost always differ this early.
constexpr std::size_t HEAD = std::size_t{8} << 10;

[[noreturn]] void throw_missing(const PictureEdit& picture) {
    throw Error("cannot save the workbook: the picture file is missing: " +
                core::to_utf8(picture.file));
}

std::uint64_t size_of(const PictureEdit& picture) {
    if (picture.file.empty()) {
        return picture.bytes.size();
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(picture.file, ec);
    if (ec) {
        throw_missing(picture);
    }
    return size;
}

// A picture's bytes from their start, from memory or from its file.
class PictureReader {
  public:
    explicit PictureReader(const PictureEdit& picture) : picture_(picture) {
        if (!picture.file.empty()) {
            try {
                file_ = std::make_unique<core::InputFile>(core::to_utf8(picture.file));
            } catch (const std::exception&) {
                throw_missing(picture);
            }
        }
    }
    // Up to `size` bytes; fewer only at the end.
    std::size_t read(char* into, std::size_t size) {
        if (!file_) {
            // at_ never passes the size, so the subtraction cannot wrap; at the end n is 0, which
            // the reading loops take as the end.
            const std::size_t n = std::min(size, picture_.bytes.size() - at_);
            std::memcpy(into, picture_.bytes.data() + at_, n);
            at_ += n;
            return n;
        }
        try {
            return file_->read(into, size);
        } catch (const std::exception&) {
            throw_missing(picture_);
        }
    }

  private:
    const PictureEdit& picture_;
    std::unique_ptr<core::InputFile> file_;
    std::size_t at_ = 0;
};

bool same_bytes(const PictureEdit& a, const PictureEdit& b, char* buffer) {
    PictureReader first(a);
    PictureReader second(b);
    char* other = buffer + PIECE;
    while (true) {
        const std::size_t n = first.read(buffer, PIECE);
        // Unequal counts mean that one picture ended earlier. Two equal pictures of 2.5 MiB take
        // four rounds, of 1, 1, 0.5 and 0 MiB, and the empty one confirms the match.
        if (second.read(other, PIECE) != n || std::memcmp(buffer, other, n) != 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
}

struct ChecksumFree {
    void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};

}  // namespace

MediaIndex::MediaIndex() = default;
MediaIndex::~MediaIndex() = default;

std::uint32_t MediaIndex::checksum(std::size_t index) {
    Stored& stored = stored_[index];
    if (!stored.checksum) {
        PictureReader reader(*stored.picture);
        std::size_t read = 0;
        // Reads go on until the head is full or the picture ends, so a picture shorter than HEAD
        // is covered whole.
        while (read < HEAD) {
            const std::size_t n = reader.read(buffer_.get() + read, HEAD - read);
            if (n == 0) {
                break;
            }
            read += n;
        }
        stored.checksum = static_cast<std::uint32_t>(
            crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(buffer_.get()),
                  static_cast<uInt>(read)));
    }
    return *stored.checksum;
}

// The reference points into stored_, so it holds only until an entry is added or removed; the
// callers use it at once as a map key.
const MediaIndex::Digest& MediaIndex::digest(std::size_t index) {
    Stored& stored = stored_[index];
    if (!stored.digest) {
        const std::unique_ptr<GChecksum, ChecksumFree> sha(g_checksum_new(G_CHECKSUM_SHA256));
        if (!sha) {
            throw std::bad_alloc();
        }
        PictureReader reader(*stored.picture);
        while (const std::size_t n = reader.read(buffer_.get(), PIECE)) {
            g_checksum_update(sha.get(), reinterpret_cast<const guchar*>(buffer_.get()),
                              static_cast<gssize>(n));
        }
        Digest digest{};
        // GLib takes the room available in `length` and writes back the bytes used, 32 for
        // SHA-256.
        gsize length = digest.size();
        g_checksum_get_digest(sha.get(), digest.data(), &length);
        stored.digest = digest;
    }
    return *stored.digest;
}

std::size_t MediaIndex::add(const PictureEdit& picture, SavePlan& plan) {
    // The part name goes to the last entry, so the picture must be the one part_for has just
    // pushed.
    Stored& stored = stored_.back();
    stored.part = plan.unique_name("xl/media/image", std::string(extension_of(picture.format)));
    plan.media[stored.part] = &picture;
    plan.formats.insert(picture.format);
    return stored_.size() - 1;
}

std::string MediaIndex::part_for(const PictureEdit& picture, SavePlan& plan) {
    if (!buffer_) {
        buffer_ = std::make_unique<char[]>(2 * PIECE);
    }
    auto& same_size = by_size_[{picture.format, size_of(picture)}];
    const bool first_of_size = same_size.empty();
    // The candidate is entered before it is known to be new, because checksum and digest work by
    // index; when a match turns up it is popped again.
    stored_.push_back({&picture, {}, {}, {}});
    const std::size_t candidate = stored_.size() - 1;
    if (first_of_size) {
        same_size.single = add(picture, plan);
        return stored_.back().part;
    }
    // The index is copied before the reset. The earlier picture moves down under its own checksum,
    // and `next` is no longer empty, so a third picture of this size goes straight to the
    // checksums.
    if (const auto single = same_size.single) {
        same_size.single.reset();
        same_size.next[checksum(*single)].single = single;
    }
    auto& same_checksum = same_size.next[checksum(candidate)];
    if (same_checksum.empty()) {
        same_checksum.single = add(picture, plan);
        return stored_.back().part;
    }
    if (const auto single = same_checksum.single) {
        // A repeated picture usually: its bytes decide without a digest of either.
        if (same_bytes(*stored_[*single].picture, picture, buffer_.get())) {
            stored_.pop_back();
            return stored_[*single].part;
        }
        // Same head but different bytes: the earlier picture is filed under its digest, and the
        // candidate follows below under its own.
        same_checksum.single.reset();
        same_checksum.next[digest(*single)].push_back(*single);
    }
    std::vector<std::size_t>& same_digest = same_checksum.next[digest(candidate)];
    for (const std::size_t earlier : same_digest) {
        // Equal digests still do not decide; a part is shared only after the bytes have been
        // compared.
        if (same_bytes(*stored_[earlier].picture, picture, buffer_.get())) {
            stored_.pop_back();
            return stored_[earlier].part;
        }
    }
    same_digest.push_back(add(picture, plan));
    return stored_.back().part;
}

}  // namespace xlsx::detail
