#pragma once
// An editor of one part's markup while it streams: the original passes through byte for byte,
// except where a derived editor's handlers copy, drop, replace or add markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

// Turns a part's original bytes into what the save writes, chunk by chunk.
class PartFilter {
  public:
    virtual ~PartFilter() = default;
    // Takes one chunk of the original and appends what becomes of it to `out`.
    virtual void feed(const char* data, std::size_t size, bool final, std::string& out) = 0;
};

class MarkupEditor : public ParserOwner, public PartFilter {
  public:
    explicit MarkupEditor(std::string part);
    ~MarkupEditor() override;
    MarkupEditor(const MarkupEditor&) = delete;
    MarkupEditor& operator=(const MarkupEditor&) = delete;

    // Parses one chunk of the original and appends the edited markup to `out`.
    void feed(const char* data, std::size_t size, bool final, std::string& out) override;

    struct Tag {
        std::string_view local;
        std::string_view uri;
        const char** attributes = nullptr;
        std::string_view raw;  // the start tag as written
        std::int64_t begin = 0;
        std::int64_t end = 0;
        bool self_closing = false;
        int depth = 0;  // the root is at depth 1
    };
    struct EndTag {
        std::string_view local;
        std::int64_t begin = 0;  // of the end tag (equal to `end` for a self-closing element)
        std::int64_t end = 0;
        int depth = 0;
    };

    // A stretch of the original that is copied as it is without being parsed: whole elements
    // (stored rows no edit touches), in order, in offsets of the original.
    struct Passthrough {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::uint32_t last_row = 0;  // the number of the last row in it
    };
    void set_passthroughs(std::vector<Passthrough> passes);

    // The editing steps, for the handlers of a derived editor and the section rewriters it uses.
    // Copies the original up to `offset`, drops it up to `offset`, writes new markup.
    void copy_to(std::int64_t offset);
    void skip_to(std::int64_t offset);
    void write(std::string_view markup) { out_->append(markup); }
    // Replaces the element whose start tag is `tag` (and all its content) by `markup`.
    void replace_element(const Tag& tag, std::string_view markup);

  protected:
    virtual void on_start(const Tag& tag) = 0;
    virtual void on_end(const EndTag& tag) = 0;
    // After a stretch passed through.
    virtual void on_passthrough(std::uint32_t last_row) { (void)last_row; }

    const std::string& part() const { return expat_.part(); }

  private:
    friend struct MarkupCallbacks;
    void parse_piece(const char* data, std::size_t size, bool final);
    void drop_handled();

    struct Open {
        std::string local;
        std::int64_t start_end = 0;
        bool self_closing = false;
    };

    ExpatParser expat_;
    std::string pending_;  // original bytes from `base_` on, not yet copied or dropped
    std::int64_t base_ = 0;
    std::int64_t done_ = 0;  // everything before has been copied or dropped
    std::int64_t last_event_end_ = 0;
    std::string* out_ = nullptr;
    std::vector<Open> stack_;
    int skip_depth_ = 0;  // > 0 while the content of a replaced element is dropped
    bool first_chunk_ = true;
    std::vector<Passthrough> passes_;
    std::size_t next_pass_ = 0;
    std::uint64_t position_ = 0;  // offset in the original of the next byte fed
};

}  // namespace xlsx::detail
