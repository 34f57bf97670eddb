#pragma once
// The media parts of the pictures a save adds, whatever their form: pictures with the same bytes
// share one part.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xlsx/model.h"

namespace xlsx::detail {

struct SavePlan;

// Pictures are told apart by what costs least first: their format and size, then a checksum of
// their first bytes, and all their bytes only when these match. A picture whose size no other
// picture has is never read, and no picture's bytes are held: they are read in pieces, as the
// save streams them into the package. Once two different pictures share a checksum, those that
// come with it are told apart by a strong digest of all their bytes before their bytes are
// compared, so pictures made to collide cost a digest each, not a comparison with every earlier
// picture.
class MediaIndex {
  public:
    MediaIndex();
    ~MediaIndex();
    MediaIndex(const MediaIndex&) = delete;
    MediaIndex& operator=(const MediaIndex&) = delete;

    // The media part that holds the picture's bytes: an earlier picture's with the same bytes,
    // else a new one, named and recorded in `plan`. Throws Error when a picture file is missing.
    std::string part_for(const PictureEdit& picture, SavePlan& plan);

  private:
    using Digest = std::array<std::uint8_t, 32>;
    struct Stored {
        const PictureEdit* picture = nullptr;
        std::string part;
        std::optional<std::uint32_t> checksum;
        std::optional<Digest> digest;
    };
    // Distinct pictures under one key; the first is filed under the next key only once a second
    // one comes.
    template <class Next>
    struct Level {
        std::optional<std::size_t> single;
        Next next;
        bool empty() const { return !single && next.empty(); }
    };
    using SameDigest = std::map<Digest, std::vector<std::size_t>>;
    using SameChecksum = std::unordered_map<std::uint32_t, Level<SameDigest>>;
    using SameSize = std::map<std::pair<core::PictureFormat, std::uint64_t>, Level<SameChecksum>>;

    std::uint32_t checksum(std::size_t stored);
    const Digest& digest(std::size_t stored);
    std::size_t add(const PictureEdit& picture, SavePlan& plan);

    std::vector<Stored> stored_;
    SameSize by_size_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace xlsx::detail
