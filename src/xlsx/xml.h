#pragma once
// XML helpers shared by the readers and writers of the workbook layer.
#include <expat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/format.h"
#include "xlsx/package.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace xlsx::detail {

// Expat reports names as "namespace-uri local" with this separator.
constexpr char NS_SEPARATOR = ' ';

struct ExpatName {
    std::string_view uri;
    std::string_view local;
};
ExpatName split_name(const char* name);

// A namespace-aware expat parser that refuses DTDs, with exceptions carried out of callbacks.
class ExpatParser {
  public:
    explicit ExpatParser(std::string part);
    ~ExpatParser();
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;

    XML_Parser get() const { return parser_; }
    const std::string& part() const { return part_; }
    // Parses one chunk; throws Error on malformed XML or an exception raised by a handler. While
    // a token is incomplete (a long attribute, say) the bytes are held until there are at least as
    // many as the token's start, since expat scans an incomplete token again from its start on
    // every call: so a token of any length costs linear time.
    void parse(const char* data, std::size_t size, bool final);
    // Hands every held byte to expat now, so that all complete tokens have been reported.
    void flush();
    // Called by handlers (through `guard`) to stop with an exception.
    void fail(std::exception_ptr error);
    // Called by handlers when the rest of the document is not needed.
    void stop();
    bool stopped() const { return stopped_; }

    template <class F>
    static void guard(void* user_data, F&& body);

  private:
    void parse_now(const char* data, std::size_t size, bool final);

    XML_Parser parser_;
    std::string part_;
    std::string held_;              // bytes not yet handed to expat
    std::uint64_t handed_ = 0;      // bytes handed to expat so far
    std::uint64_t incomplete_ = 0;  // of those, the bytes of a token expat has not finished
    std::exception_ptr error_;
    bool stopped_ = false;
};

// Handlers receive a pointer to the `ParserOwner` base of their object (set as expat's user
// data exactly so; a polymorphic object's base need not sit at its start).
struct ParserOwner {
    ExpatParser* parser = nullptr;
};

template <class F>
void ExpatParser::guard(void* user_data, F&& body) {
    auto* owner = static_cast<ParserOwner*>(user_data);
    try {
        body();
    } catch (...) {
        owner->parser->fail(std::current_exception());
    }
}

// An XML declaration handler for parts the save writes into as UTF-8: throws Error for a part
// declared in another encoding. The parser's user data must be a ParserOwner, as for `guard`.
void XMLCALL require_utf8_declaration(void* user_data, const XML_Char* version,
                                      const XML_Char* encoding, int standalone);

// Streams one zip entry through a parser.
void stream_part(const Package& package, std::size_t index, ExpatParser& parser);

// The value of an expat attribute by its local name (unprefixed attributes only).
const char* find_attribute(const char** attributes, std::string_view name);
// The value of r:id (an attribute "id" in the relationships namespace).
const char* find_rel_id(const char** attributes);

// Escapes text for element content or a double-quoted attribute value.
std::string escape_xml(std::string_view text);
// Makes a text safe to store: invalid UTF-8 becomes U+FFFD, control characters that XML cannot
// hold become the spreadsheet escape "_xHHHH_".
std::string sanitize_text(std::string_view text);

// Loads a small part as a DOM; throws Error naming the part when it is malformed.
void load_dom(const Package& package, std::size_t index, pugi::xml_document& document);
std::string_view local_name(const char* name);
// The first child element with this local name (a null node when there is none).
pugi::xml_node child_by_local(const pugi::xml_node& node, std::string_view local);
// The prefix of a qualified name, with its colon: "x:" for "x:row", "" for "row".
std::string name_prefix(std::string_view name);

// Inserts `fragment` just before the end tag of the document's root element (turning a
// self-closing root into a start and end tag).
std::string insert_before_root_end(std::string xml, std::string_view fragment);

// One raw start tag, editable attribute by attribute while everything else is kept as written.
class RawTag {
  public:
    explicit RawTag(std::string_view raw);
    const std::string& name() const { return name_; }
    std::string prefix() const;  // "x:" for "x:row", "" for "row"
    bool self_closing() const { return self_closing_; }
    void set_self_closing(bool value) { self_closing_ = value; }
    // The raw (escaped) value of an attribute, or nullptr.
    const std::string* get(std::string_view name) const;
    void set(std::string_view name, std::string_view escaped_value);
    void remove(std::string_view name);
    std::string str() const;

  private:
    struct Attribute {
        std::string name;
        std::string value;
        char quote = '"';
    };
    std::string name_;
    std::vector<Attribute> attributes_;
    bool self_closing_ = false;
};

// A whole number as written in an attribute or a value, surrounding blanks allowed.
std::optional<std::uint64_t> parse_number(std::string_view text);
// Shortest text that reads back as the same double ("19", "8.428571428571429").
std::string format_number(double value);

}  // namespace xlsx::detail
