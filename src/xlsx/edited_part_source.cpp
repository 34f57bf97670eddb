/*
 * Runs one part of the package through a filter, deflates the result and serves it to libzip
 * through a callback. The work happens in produce, at the first STAT or OPEN, and READ only copies
 * from the finished blocks. An exception must not pass through libzip's C code, so the callback
 * keeps it in error_ and reports an internal error; whoever writes the archive can fetch the
 * original through error().
 */
#include "xlsx/edited_part_source.h"

#include <algorithm>
#include <vector>

#include "xlsx/prefetch_reader.h"

namespace xlsx::detail {

EditedPartSource::EditedPartSource(const Package& package, std::size_t index, Factory factory)
    : package_(package), index_(index), factory_(std::move(factory)) {
    zip_error_init(&zip_error_);
}

EditedPartSource::~EditedPartSource() { zip_error_fini(&zip_error_); }

zip_source_t* EditedPartSource::create() {
    // libzip keeps this pointer as its user data, so the object has to stay alive and in place
    // until the source is freed.
    zip_source_t* source = zip_source_function_create(&EditedPartSource::callback, this, nullptr);
    if (!source) {
        throw std::bad_alloc();
    }
    return source;
}

void EditedPartSource::produce() {
    // Both OPEN and STAT call this, and the kept result lets the filter run once however often
    // they come.
    if (result_) {
        return;
    }
    auto result = std::make_unique<BlockDeflate>();
    // libzip calls this from zip_close and waits: nothing else reads the package meanwhile.
    PrefetchReader reader(package_, index_);
    const std::unique_ptr<PartFilter> editor = factory_();
    std::string out;
    while (true) {
        const std::vector<char>& chunk = reader.next();
        // An empty chunk marks the end of the part. It is still fed, with the end flag set, so the
        // filter can give out what it holds back, and that output is added before the loop stops.
        editor->feed(chunk.data(), chunk.size(), chunk.empty(), out);
        result->add(out);
        out.clear();
        if (chunk.empty()) {
            break;
        }
    }
    result->finish();
    // Set only once the stream is complete, so a failure on the way leaves no partial result to be
    // served.
    result_ = std::move(result);
}

zip_int64_t EditedPartSource::callback(void* user_data, void* data, zip_uint64_t length,
                                       zip_source_cmd_t command) {
    auto& self = *static_cast<EditedPartSource*>(user_data);
    try {
        switch (command) {
            case ZIP_SOURCE_OPEN:
                self.produce();
                // Each OPEN starts again at the first byte, so the source can be read more than
                // once.
                self.read_block_ = self.read_pos_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const auto& blocks = self.result_->compressed();
                auto* out = static_cast<char*>(data);
                std::size_t n = 0;
                // With blocks of 5 and 4 bytes and a length of 8, the first call copies 5 and 3
                // bytes, the next returns the last one, and the one after returns 0, which means
                // the end.
                while (n < length && self.read_block_ < blocks.size()) {
                    const std::string& block = blocks[self.read_block_];
                    const std::size_t take = std::min(static_cast<std::size_t>(length) - n,
                                                      block.size() - self.read_pos_);
                    std::copy_n(block.data() + self.read_pos_, take, out + n);
                    n += take;
                    self.read_pos_ += take;
                    // An empty block passes this test as well and is stepped over; otherwise the
                    // loop would never leave it.
                    if (self.read_pos_ == block.size()) {
                        ++self.read_block_;
                        self.read_pos_ = 0;
                    }
                }
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                // libzip takes the bytes as deflated already, with this size and checksum.
                self.produce();
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->valid =
                    ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
                // In libzip's terms the size and the checksum describe the data before deflating,
                // and comp_size the bytes that READ delivers.
                st->size = self.result_->size();
                st->comp_size = self.result_->compressed_size();
                st->comp_method = ZIP_CM_DEFLATE;
                st->crc = self.result_->crc();
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self.zip_error_, data, length);
            case ZIP_SOURCE_FREE:
                // Gives back the deflated bytes early. The error stays, so it can still be asked
                // for after the archive is closed.
                self.result_.reset();
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self.zip_error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    } catch (...) {
        // Only the first exception is kept, since later calls may fail as a consequence and would
        // hide the cause.
        if (!self.error_) {
            self.error_ = std::current_exception();
        }
        zip_error_set(&self.zip_error_, ZIP_ER_INTERNAL, 0);
        return -1;
    }
}

}  // namespace xlsx::detail
