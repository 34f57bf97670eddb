#pragma once
// A libzip source that streams a part of the package through a filter (a markup editor, say) when
// the archive is written. The edited markup is deflated in blocks as it comes (never held whole)
// and handed to libzip already compressed, with its size and checksum.
#include <zip.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "xlsx/block_deflate.h"
#include "xlsx/markup_editor.h"
#include "xlsx/package.h"

namespace xlsx::detail {

class EditedPartSource {
  public:
    using Factory = std::function<std::unique_ptr<PartFilter>()>;
    EditedPartSource(const Package& package, std::size_t index, Factory factory);
    ~EditedPartSource();
    zip_source_t* create();
    // The exception that stopped the stream, if any.
    std::exception_ptr error() const { return error_; }

  private:
    static zip_int64_t callback(void* user_data, void* data, zip_uint64_t length,
                                zip_source_cmd_t command);
    // Runs the editor over the whole part, once.
    void produce();

    const Package& package_;
    std::size_t index_;
    Factory factory_;
    std::unique_ptr<BlockDeflate> result_;
    std::size_t read_block_ = 0;  // where READ stands in the deflated blocks
    std::size_t read_pos_ = 0;
    zip_error_t zip_error_;
    std::exception_ptr error_;
};

}  // namespace xlsx::detail
