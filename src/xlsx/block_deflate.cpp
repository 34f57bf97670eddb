/*
 * Compresses a byte stream to raw deflate in blocks that several threads work on at once, while
 * the joined pieces still form one stream. add() fills block_ and submit() hands it to a thread;
 * collect_one() takes jobs from the front of running_, so pieces, size and CRC follow input order
 * whichever thread ends first. finish() must follow the last add(), as it writes the final block
 * and waits for the remaining jobs. A thread's failure is rethrown from a later add() or finish().
 */
#include "xlsx/block_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "core/thread.h"

namespace xlsx::detail {

namespace {

constexpr std::size_t BLOCK = 512 << 10;
// 32768 bytes is the farthest back a deflate match can reach, so a longer dictionary would gain
// nothing.
constexpr std::size_t WINDOW = 32 << 10;
constexpr std::size_t IN_FLIGHT = 3;  // threads at work at once: the machine is shared
constexpr int LEVEL = 1;  // the fastest: re-streamed sheets are big, and it costs little

std::string deflate_block(const std::string& data, const std::string& dictionary, bool last) {
    z_stream z{};
    // Negative window bits give raw deflate without header or trailer, which would otherwise sit
    // between the joined pieces.
    if (deflateInit2(&z, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    std::string out;
    try {
        // Lets matches reach into the previous block. A reader needs no dictionary, since it has
        // just unpacked those bytes.
        if (!dictionary.empty() &&
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK) {
            throw std::runtime_error("deflate refused its dictionary");
        }
        out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // A sync flush ends the block on a byte boundary, so the next block's bytes follow on.
        const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
            throw std::runtime_error("deflate failed");
        }
        out.resize(out.size() - z.avail_out);
        out.shrink_to_fit();
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

struct BlockDeflate::Job {
    Done done;
    std::exception_ptr error;
    std::unique_ptr<core::Thread> thread;  // last: joined before the results it writes go
};

BlockDeflate::BlockDeflate() { block_.reserve(BLOCK); }

BlockDeflate::~BlockDeflate() = default;  // each job's thread is joined as the job goes

void BlockDeflate::add(std::string_view data) {
    while (!data.empty()) {
        // With 500 KiB held, 30 KiB more are split: 12 KiB complete the block and 18 KiB start the
        // next.
        const std::size_t n = std::min(data.size(), BLOCK - block_.size());
        block_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (block_.size() == BLOCK) {
            submit(false);
        }
    }
}

void BlockDeflate::finish() {
    if (finished_) {
        return;
    }
    // Submitted even when block_ is empty, because the stream needs a block marked as final.
    submit(true);
    while (!running_.empty()) {
        collect_one();
    }
    finished_ = true;
}

void BlockDeflate::submit(bool last) {
    if (running_.size() >= IN_FLIGHT) {
        collect_one();
    }
    // Taken before the moves below empty both strings. For a 32 KiB dictionary and a 10 KiB block
    // it is the dictionary's last 22 KiB plus the block.
    std::string next_dictionary =
        block_.size() >= WINDOW ? block_.substr(block_.size() - WINDOW)
                                : (dictionary_ + block_)
                                      .substr((dictionary_.size() + block_.size()) -
                                              std::min(WINDOW, dictionary_.size() + block_.size()));
    auto job = std::make_unique<Job>();
    // The reference to *job stays valid because running_ moves only the pointer.
    job->thread = std::make_unique<core::Thread>([&out = *job, data = std::move(block_),
                                                  dictionary = std::move(dictionary_), last] {
        try {
            out.done.crc = static_cast<std::uint32_t>(crc32(
                0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
            out.done.size = data.size();
            out.done.deflated = deflate_block(data, dictionary, last);
        } catch (...) {
            out.error = std::current_exception();
        }
    });
    running_.push_back(std::move(job));
    dictionary_ = std::move(next_dictionary);
    block_.clear();
    block_.reserve(BLOCK);
}

void BlockDeflate::collect_one() {
    const std::unique_ptr<Job> job = std::move(running_.front());
    running_.pop_front();
    job->thread->join();
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    Done& done = job->done;
    compressed_size_ += done.deflated.size();
    out_.push_back(std::move(done.deflated));
    // Combining needs the uncompressed length of the right-hand part and works only in input
    // order.
    crc_ =
        static_cast<std::uint32_t>(crc32_combine(crc_, done.crc, static_cast<z_off_t>(done.size)));
    size_ += done.size;
}

}  // namespace xlsx::detail
