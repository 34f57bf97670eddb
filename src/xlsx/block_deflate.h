#pragma once
// Deflates a stream in blocks on a few threads, the way pigz does: each block is compressed on
// its own with the previous block's last 32 KiB as its dictionary and ends on a byte boundary, so
// the blocks joined are one raw deflate stream. A big edited sheet then costs its inflating and
// parsing on the save's thread and little more.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace xlsx::detail {

class BlockDeflate {
  public:
    BlockDeflate();
    ~BlockDeflate();
    BlockDeflate(const BlockDeflate&) = delete;
    BlockDeflate& operator=(const BlockDeflate&) = delete;

    void add(std::string_view data);
    // Ends the stream; the result is complete afterwards.
    void finish();

    // The deflated stream, block after block.
    const std::deque<std::string>& compressed() const { return out_; }
    std::uint64_t compressed_size() const { return compressed_size_; }
    std::uint64_t size() const { return size_; }
    std::uint32_t crc() const { return crc_; }

  private:
    struct Done {
        std::string deflated;
        std::uint32_t crc = 0;
        std::size_t size = 0;
    };
    struct Job;  // one block on its own thread
    void submit(bool last);
    void collect_one();

    std::string block_;
    std::string dictionary_;  // the last 32 KiB before `block_`
    std::deque<std::unique_ptr<Job>> running_;
    std::deque<std::string> out_;
    std::uint64_t compressed_size_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0;
    bool finished_ = false;
};

}  // namespace xlsx::detail
