/*
 * Runs a part through expat piece by piece and lets the derived editor's handlers decide what
 * becomes of it. Output is driven by one mark, done_, that moves forward through the parsed bytes:
 * copy_to writes what it passes, skip_to drops it, and parse_piece copies what the handlers left.
 * pending_ holds the bytes from base_ on, so that a tag can be cut out as written. Tag offsets,
 * base_ and done_ count parsed bytes, while position_ and the passthroughs count the original, so
 * the two differ once a stretch has bypassed the parser.
 */
#include "xlsx/markup_editor.h"

#include <algorithm>

namespace xlsx::detail {

struct MarkupCallbacks {
    static void XMLCALL start(void* data, const char* name, const char** attributes) {
        ExpatParser::guard(data, [&] {
            // The user data was stored as a ParserOwner*, so it must be cast back to that type
            // before going down to the editor, which has two bases.
            auto& e = *static_cast<MarkupEditor*>(static_cast<ParserOwner*>(data));
            const XML_Parser parser = e.expat_.get();
            MarkupEditor::Tag tag;
            const auto split = split_name(name);
            tag.local = split.local;
            tag.uri = split.uri;
            tag.attributes = attributes;
            tag.begin = XML_GetCurrentByteIndex(parser);
            tag.end = tag.begin + XML_GetCurrentByteCount(parser);
            if (tag.begin < e.base_ ||
                tag.end > e.base_ + static_cast<std::int64_t>(e.pending_.size())) {
                throw Error("internal error: markup outside the buffer");
            }
            tag.raw = std::string_view(e.pending_)
                          .substr(static_cast<std::size_t>(tag.begin - e.base_),
                                  static_cast<std::size_t>(tag.end - tag.begin));
            // The byte before the closing '>' decides: a slash in `<c/>`, but not in `<c>`.
            tag.self_closing = tag.raw.size() >= 2 && tag.raw[tag.raw.size() - 2] == '/';
            // Elements are pushed even while content is being dropped, so that depths stay right
            // and each end event finds its own entry.
            e.stack_.push_back({std::string(tag.local), tag.end, tag.self_closing});
            tag.depth = static_cast<int>(e.stack_.size());
            e.last_event_end_ = tag.end;
            if (e.skip_depth_ > 0) {
                return;
            }
            e.on_start(tag);
        });
    }

    static void XMLCALL end(void* data, const char*) {
        ExpatParser::guard(data, [&] {
            auto& e = *static_cast<MarkupEditor*>(static_cast<ParserOwner*>(data));
            const XML_Parser parser = e.expat_.get();
            const MarkupEditor::Open open = std::move(e.stack_.back());
            MarkupEditor::EndTag tag;
            tag.local = open.local;
            tag.depth = static_cast<int>(e.stack_.size());
            if (open.self_closing) {
                tag.begin = tag.end = open.start_end;
            } else {
                tag.begin = XML_GetCurrentByteIndex(parser);
                tag.end = tag.begin + XML_GetCurrentByteCount(parser);
            }
            e.last_event_end_ = std::max(e.last_event_end_, tag.end);
            if (e.skip_depth_ > 0) {
                // With an element at depth 3 replaced, the ends of its children at depth 4 and
                // below pass silently; its own end at depth 3 stops the dropping and moves the
                // mark behind it, without a call of on_end.
                if (tag.depth == e.skip_depth_) {
                    e.skip_depth_ = 0;
                    e.skip_to(tag.end);
                }
            } else {
                e.on_end(tag);
            }
            e.stack_.pop_back();
        });
    }
};

MarkupEditor::MarkupEditor(std::string part) : expat_(std::move(part)) {
    parser = &expat_;
    // Handlers and ExpatParser::guard find the editor through its ParserOwner base.
    XML_SetUserData(expat_.get(), static_cast<ParserOwner*>(this));
    XML_SetElementHandler(expat_.get(), MarkupCallbacks::start, MarkupCallbacks::end);
    XML_SetXmlDeclHandler(expat_.get(), require_utf8_declaration);
}

MarkupEditor::~MarkupEditor() = default;

void MarkupEditor::feed(const char* data, std::size_t size, bool final, std::string& out) {
    if (first_chunk_ && size >= 2) {
        // Tags are examined and new markup is inserted byte by byte, which does not work on
        // two-byte characters.
        if (looks_like_utf16(std::string_view(data, size))) {
            throw Error("the workbook's part " + part() +
                        " is stored as UTF-16 and cannot be edited");
        }
    }
    if (size > 0) {
        first_chunk_ = false;
    }
    // The editing steps write through this pointer, so they can be used only from handlers running
    // inside feed.
    out_ = &out;
    std::size_t at = 0;
    // Each round parses up to the next passthrough or copies from it. For a chunk of 100 bytes at
    // position 0 and a stretch 40..70, that is 40 parsed, 30 copied, 30 parsed. A stretch may also
    // span several chunks.
    while (at < size) {
        if (next_pass_ < passes_.size() && position_ >= passes_[next_pass_].begin) {
            // Inside an element passed through: copied as it is, never parsed.
            const Passthrough& pass = passes_[next_pass_];
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - at, pass.end - position_));
            out.append(data + at, n);
            at += n;
            position_ += n;
            if (position_ == pass.end) {
                ++next_pass_;
                on_passthrough(pass.last_row);
            }
            continue;
        }
        const std::uint64_t stop =
            next_pass_ < passes_.size() ? passes_[next_pass_].begin : UINT64_MAX;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, stop - position_));
        parse_piece(data + at, n, false);
        at += n;
        position_ += n;
        if (position_ == stop) {
            // Everything before the element is markup expat has reported: write it out first.
            expat_.flush();
            if (skip_depth_ == 0) {
                // All pending bytes go out, not just those up to the last tag: text between two
                // elements would otherwise land behind the stretch copied next.
                copy_to(base_ + static_cast<std::int64_t>(pending_.size()));
            }
            drop_handled();
        }
    }
    if (final) {
        parse_piece(nullptr, 0, true);
    }
    out_ = nullptr;
}

void MarkupEditor::parse_piece(const char* data, std::size_t size, bool final) {
    // The bytes must be in pending_ before expat sees them, since the start handler cuts its tag
    // out of there.
    pending_.append(data, size);
    expat_.parse(data, size, final);
    if (skip_depth_ == 0) {
        // Before the end of the part, copying stops at the last reported tag, because what follows
        // may be the beginning of a tag that a handler will want to change.
        copy_to(final ? base_ + static_cast<std::int64_t>(pending_.size()) : last_event_end_);
    }
    drop_handled();
}

// Drops what has been handled; keeps the bytes of a token expat has not reported yet.
void MarkupEditor::drop_handled() {
    const auto handled = static_cast<std::size_t>(done_ - base_);
    if (handled > 0) {
        pending_.erase(0, handled);
        base_ = done_;
    }
}

void MarkupEditor::set_passthroughs(std::vector<Passthrough> passes) {
    passes_ = std::move(passes);
    next_pass_ = 0;
}

void MarkupEditor::copy_to(std::int64_t offset) {
    // An offset already behind the mark is ignored, so nothing is written twice. With base_ 100
    // and done_ 120, copying to 150 takes 30 bytes from index 20 of pending_.
    if (offset <= done_) {
        return;
    }
    out_->append(pending_, static_cast<std::size_t>(done_ - base_),
                 static_cast<std::size_t>(offset - done_));
    done_ = offset;
}

void MarkupEditor::skip_to(std::int64_t offset) {
    if (offset > done_) {
        done_ = offset;
    }
}

void MarkupEditor::replace_element(const Tag& tag, std::string_view markup) {
    copy_to(tag.begin);
    write(markup);
    // A self-closing element is dropped at once and its on_end still follows; for others,
    // skip_depth_ silences the handlers until the matching end tag.
    if (tag.self_closing) {
        skip_to(tag.end);
    } else {
        skip_depth_ = tag.depth;
    }
}

}  // namespace xlsx::detail
