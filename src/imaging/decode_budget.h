#pragma once
// The one bound on the memory that decoding pictures takes, shared by every thread of the process.
// Before a decoder unfolds a picture, it reserves what the picture will hold at its peak (an
// estimate from the header alone, see decode_cost); the reservation lives as long as the pixels,
// up to the end of the encode.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace imaging::detail {

// Thrown by a wait for decode memory that the thread's cancel scope ended.
class DecodeWaitCancelled : public std::runtime_error {
  public:
    DecodeWaitCancelled();
};

class DecodeBudget {
  public:
    explicit DecodeBudget(std::uint64_t total) : total_(total) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // DECODE_MEMORY_BUDGET, for the whole process.
    static DecodeBudget& process();

    // Memory held while it lives; empty when default-made or moved from.
    class Reservation {
      public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        std::uint64_t bytes() const { return bytes_; }
        // Raises the reservation to `bytes`: at once when that fits now and nobody waits, else
        // by giving back what is held and waiting anew for the whole, so that no two holders
        // wait for each other. Waits as DecodeBudget::reserve.
        void grow_to(std::uint64_t bytes);
        void release();

      private:
        friend class DecodeBudget;
        Reservation(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until `bytes` fit beside what others hold, first come first served; more than the
    // whole budget is granted when nothing else is held. The wait ends with DecodeWaitCancelled
    // when the thread's cancel scope says stop (asked every 100 ms).
    Reservation reserve(std::uint64_t bytes);

    std::uint64_t total() const { return total_; }
    std::uint64_t in_use() const;

  private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t in_use_ = 0;
    std::deque<std::uint64_t> waiting_;  // tickets, in order of arrival
    std::uint64_t next_ticket_ = 0;
};

// What one decode holds at its peak, from the picture's header: the file when the decoder reads
// it whole, a whole frame for decoders that unfold one (an icon's DIB entry, GIF, WebP, HEIF,
// TIFF, SVG, interlaced PNG, progressive JPEG's coefficients), else a window of rows that grows
// with the vertical reduction and the libvips threads per picture (BMP, baseline JPEG, PNG, an
// icon's PNG entry); and the reduced copy being encoded.
struct DecodeShape {
    std::int64_t width = 0;  // as decoded
    std::int64_t height = 0;
    std::uint64_t file_bytes = 0;   // held whole by the decoder, 0 when it streams the file
    std::uint64_t frame_bytes = 0;  // 0 for a decoder that streams rows
    std::uint64_t row_bytes = 0;    // one decoded row
    bool full_size_output = false;  // written at its own size, not reduced to the size limit
};
std::uint64_t decode_cost(const DecodeShape& shape, int threads_per_picture);

}  // namespace imaging::detail
