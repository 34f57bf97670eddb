#pragma once
// A libzip source that streams a part of the package through a markup editor as the archive is
// written, so an edited sheet is never held whole in memory.
#include <zip.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xlsx/package.h"
#include "xlsx/sheet_rewrite.h"

namespace xlsx::detail {

class EditedPartSource {
  public:
    using Factory = std::function<std::unique_ptr<MarkupEditor>()>;
    EditedPartSource(const Package& package, std::size_t index, Factory factory);
    ~EditedPartSource();
    zip_source_t* create();
    // The exception that stopped the stream, if any.
    std::exception_ptr error() const { return error_; }

  private:
    static zip_int64_t callback(void* user_data, void* data, zip_uint64_t length,
                                zip_source_cmd_t command);
    zip_int64_t read(char* data, std::size_t length);

    const Package& package_;
    std::size_t index_;
    Factory factory_;
    std::unique_ptr<Package::Reader> reader_;
    std::unique_ptr<MarkupEditor> editor_;
    std::string out_;
    std::size_t out_pos_ = 0;
    bool input_done_ = false;
    std::vector<char> buffer_;
    zip_error_t zip_error_;
    std::exception_ptr error_;
};

}  // namespace xlsx::detail
