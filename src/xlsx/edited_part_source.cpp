#include "xlsx/edited_part_source.h"

#include <cstring>

namespace xlsx::detail {

EditedPartSource::EditedPartSource(const Package& package, std::size_t index, Factory factory)
    : package_(package), index_(index), factory_(std::move(factory)), buffer_(1 << 16) {
    zip_error_init(&zip_error_);
}

EditedPartSource::~EditedPartSource() { zip_error_fini(&zip_error_); }

zip_source_t* EditedPartSource::create() {
    zip_source_t* source = zip_source_function_create(&EditedPartSource::callback, this, nullptr);
    if (!source) throw std::bad_alloc();
    return source;
}

zip_int64_t EditedPartSource::read(char* data, std::size_t length) {
    while (out_.size() - out_pos_ < length && !input_done_) {
        if (out_pos_ > 0) {
            out_.erase(0, out_pos_);
            out_pos_ = 0;
        }
        const std::size_t n = reader_->read(buffer_.data(), buffer_.size());
        input_done_ = n == 0;
        editor_->feed(buffer_.data(), n, input_done_, out_);
    }
    const std::size_t available = std::min(length, out_.size() - out_pos_);
    std::memcpy(data, out_.data() + out_pos_, available);
    out_pos_ += available;
    return static_cast<zip_int64_t>(available);
}

zip_int64_t EditedPartSource::callback(void* user_data, void* data, zip_uint64_t length,
                                       zip_source_cmd_t command) {
    auto& self = *static_cast<EditedPartSource*>(user_data);
    try {
        switch (command) {
            case ZIP_SOURCE_OPEN:
                self.reader_ = std::make_unique<Package::Reader>(self.package_, self.index_);
                self.editor_ = self.factory_();
                self.out_.clear();
                self.out_pos_ = 0;
                self.input_done_ = false;
                return 0;
            case ZIP_SOURCE_READ:
                return self.read(static_cast<char*>(data), static_cast<std::size_t>(length));
            case ZIP_SOURCE_CLOSE:
                self.reader_.reset();
                self.editor_.reset();
                self.out_.clear();
                self.out_.shrink_to_fit();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self.zip_error_, data, length);
            case ZIP_SOURCE_FREE:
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
        if (!self.error_) self.error_ = std::current_exception();
        zip_error_set(&self.zip_error_, ZIP_ER_INTERNAL, 0);
        return -1;
    }
}

}  // namespace xlsx::detail
