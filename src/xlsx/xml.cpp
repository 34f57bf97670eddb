/*
 * Reads and edits the XML of workbook parts in three ways: streamed through expat, loaded as a
 * pugixml tree, or patched as raw text so that untouched bytes stay as they were. When streaming,
 * stream_part feeds chunks to ExpatParser::parse, which may hold them back before parse_now hands
 * them to expat. Handlers end a run through fail or stop, and parse_now throws the stored error
 * once expat has returned. insert_before_root_end combines two of the ways: expat locates the
 * root's tags and RawTag rewrites an empty root. The remaining functions make text fit for XML and
 * convert numbers.
 */
#include "xlsx/xml.h"

#include <charconv>
#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "core/text.h"
#include "xlsx/format.h"
#include "xlsx/types.h"

namespace xlsx::detail {

// The parser is created with NS_SEPARATOR, so expat reports a namespaced name as URI, separator,
// local name, without the prefix. A name in no namespace has no separator and gets an empty URI.
ExpatName split_name(const char* name) {
    const std::string_view full(name);
    const auto sep = full.find(NS_SEPARATOR);
    if (sep == std::string_view::npos) {
        return {{}, full};
    }
    return {full.substr(0, sep), full.substr(sep + 1)};
}

namespace {
// Expat calls this at the start of the declaration, before it reads any entity declared inside, so
// no entity of the part's own is ever expanded.
void XMLCALL refuse_doctype(void* user_data, const XML_Char*, const XML_Char*, const XML_Char*,
                            int) {
    ExpatParser::guard(user_data,
                       [] { throw Error("document type declarations are not allowed"); });
}
}  // namespace

ExpatParser::ExpatParser(std::string part)
    : parser_(XML_ParserCreateNS(nullptr, NS_SEPARATOR)), part_(std::move(part)) {
    if (!parser_) {
        throw std::bad_alloc();
    }
    XML_SetStartDoctypeDeclHandler(parser_, refuse_doctype);
}

ExpatParser::~ExpatParser() { XML_ParserFree(parser_); }

// Only the first error is kept: expat may still call a handler after XML_StopParser, and a later
// failure would hide the cause.
void ExpatParser::fail(std::exception_ptr error) {
    if (!error_) {
        error_ = std::move(error);
    }
    XML_StopParser(parser_, XML_FALSE);
}

// Ends the parse on purpose. The flag is what tells parse_now that the error status expat then
// returns is not malformed XML, and it turns later calls of parse and flush into no-ops.
void ExpatParser::stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

void ExpatParser::parse(const char* data, std::size_t size, bool final) {
    if (stopped_) {
        return;
    }
    // Expat may scan an unfinished token again from its start on each call, so a long token fed in
    // small chunks would cost quadratic time. New bytes are therefore held until they are at least
    // as many as the unfinished ones. With chunks of 256 KiB inside one long token, the second
    // chunk goes through at once, leaving 512 KiB unfinished, and the next two go together. The
    // final call never waits.
    if (final || (held_.empty() && incomplete_ == 0)) {
        if (!held_.empty()) {
            held_.append(data, size);
            // The member is emptied before parsing, so that nothing is handed over twice if
            // parse_now throws.
            std::string held = std::move(held_);
            held_.clear();
            parse_now(held.data(), held.size(), final);
        } else {
            parse_now(data, size, final);
        }
        return;
    }
    // The bytes are copied because the caller may reuse its buffer, as stream_part does.
    held_.append(data, size);
    if (held_.size() >= incomplete_) {
        flush();
    }
}

// Hands over the held bytes without waiting for more and without marking the end of the document.
void ExpatParser::flush() {
    if (stopped_ || held_.empty()) {
        return;
    }
    std::string held = std::move(held_);
    held_.clear();
    parse_now(held.data(), held.size(), false);
}

void ExpatParser::parse_now(const char* data, std::size_t size, bool final) {
    constexpr std::size_t MAX_CALL = std::size_t{1} << 30;  // expat takes an int length
    // The final flag must go with the last piece only. For 2.5 GiB, two calls of 1 GiB pass false
    // and the remaining half carries the flag.
    while (size > MAX_CALL) {
        parse_now(data, MAX_CALL, false);
        data += MAX_CALL;
        size -= MAX_CALL;
    }
    if (stopped_) {
        return;
    }
    const auto status =
        XML_Parse(parser_, data, static_cast<int>(size), final ? XML_TRUE : XML_FALSE);
    // Checked before the status, since a stopped parser also returns an error status and the
    // handler's own error says more. Error and bad_alloc pass unchanged; other standard exceptions
    // gain the part's name.
    if (error_) {
        try {
            std::rethrow_exception(error_);
        } catch (const Error&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw Error("the workbook is damaged: " + part_ + ": " + e.what());
        }
    }
    if (status == XML_STATUS_ERROR && !stopped_) {
        throw Error("the workbook is damaged: malformed XML in " + part_ + " (line " +
                    std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                    XML_ErrorString(XML_GetErrorCode(parser_)) + ")");
    }
    // The count must include this call before the subtraction. If 1000 bytes were handed over and
    // the index is 940, 60 bytes belong to an unfinished token. A negative index means expat has
    // no position, and nothing is held back.
    handed_ += size;
    // Outside a handler, the index is where the first byte expat has not consumed lies.
    const XML_Index consumed = XML_GetCurrentByteIndex(parser_);
    incomplete_ = consumed < 0 ? 0 : handed_ - static_cast<std::uint64_t>(consumed);
}

// A declaration that names no encoding passes, as UTF-8 is then the default. Letter case is
// ignored.
void XMLCALL require_utf8_declaration(void* user_data, const XML_Char*, const XML_Char* encoding,
                                      int) {
    ExpatParser::guard(user_data, [&] {
        if (encoding) {
            const std::string lower = core::ascii_lower(encoding);
            if (lower != "utf-8" && lower != "utf8") {
                throw Error("the part is not stored as UTF-8 and cannot be edited");
            }
        }
    });
}

// The read that returns no bytes is passed on as the final call, which lets expat report elements
// left open. A handler that calls stop ends the reading early.
void stream_part(const Package& package, std::size_t index, ExpatParser& parser) {
    Package::Reader reader(package, index);
    std::vector<char> buffer(1 << 18);
    while (true) {
        const std::size_t n = reader.read(buffer.data(), buffer.size());
        parser.parse(buffer.data(), n, n == 0);
        if (n == 0 || parser.stopped()) {
            break;
        }
    }
}

const char* find_attribute(const char** attributes, std::string_view name) {
    // Called for every cell of a big sheet: compare without measuring each attribute name first.
    for (std::size_t i = 0; attributes[i]; i += 2) {
        const char* candidate = attributes[i];
        // Equal leading bytes are not enough: "r" must not match "ref", so the candidate must also
        // end there. That byte is read only after the prefix matched, so it lies within the
        // candidate or is its terminator.
        if (std::strncmp(candidate, name.data(), name.size()) == 0 &&
            candidate[name.size()] == '\0') {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

// Goes by the namespace, as a file may bind any prefix to it.
const char* find_rel_id(const char** attributes) {
    for (std::size_t i = 0; attributes[i]; i += 2) {
        const auto name = split_name(attributes[i]);
        if (name.local == "id" && is_relationship_namespace(name.uri)) {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

// The result fits element text and double-quoted attributes, but not single-quoted ones, as
// apostrophes stay. Text already escaped is escaped again: "&amp;" becomes "&amp;amp;".
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Gives valid UTF-8 without characters that XML 1.0 forbids; a byte 0x01 becomes "_x0001_". Apply
// it once only, as a second pass would escape the escapes of the first.
std::string sanitize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            // A carriage return would read back as a line feed, so it is escaped as well.
            if (c < 0x20 && c != '\t' && c != '\n') {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "_x%04X_", c);
                out += escaped;
            } else if (c == '_' && i + 6 < n && s[i + 1] == 'x' && s[i + 6] == '_' &&
                       std::isxdigit(s[i + 2]) && std::isxdigit(s[i + 3]) &&
                       std::isxdigit(s[i + 4]) && std::isxdigit(s[i + 5])) {
                // Only the underscore is replaced and the rest is copied in later rounds, so
                // "_x0041_" becomes "_x005F_x0041_".
                out += "_x005F_";  // a literal "_xHHHH_" must not read back as an escape
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length stays 0 for a stray continuation byte or a byte from 0xF8 up, which makes the
        // sequence invalid.
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        }
        bool valid = length > 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                valid = false;
            }
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        if (valid) {
            // Overlong forms spell a character in more bytes than it needs: C0 AF decodes to 0x2F,
            // which fits in one byte.
            const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                                  (length == 4 && code < 0x10000);
            const bool excluded = (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
                                  code == 0xFFFE || code == 0xFFFF;
            valid = !overlong && !excluded;
        }
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that a good character after a broken one survives: E2
            // 82 41 gives two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

// For names as written in the file, prefix included, which is how pugixml reports them; split_name
// is for expat's names. The result points into the given name.
std::string_view local_name(const char* name) {
    const std::string_view full(name);
    const auto colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Looks at direct children only and returns the first match, or an empty node when there is none.
pugi::xml_node child_by_local(const pugi::xml_node& node, std::string_view local) {
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == local) {
            return child;
        }
    }
    return {};
}

// The colon is kept, so the result can be put straight before a local name: "x:row" gives "x:",
// and "row" gives an empty string.
std::string name_prefix(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

void load_dom(const Package& package, std::size_t index, pugi::xml_document& document) {
    const std::string content = package.read(index);
    // By default pugixml skips a document type declaration without an error, so it has to be
    // looked for here.
    if (content.find("<!DOCTYPE") != std::string::npos) {
        throw Error("the workbook is damaged: " + package.name(index) +
                    " holds a document type declaration");
    }
    const auto result = document.load_buffer(content.data(), content.size());
    if (!result || !document.document_element()) {
        throw Error("the workbook is damaged: malformed XML in " + package.name(index) + " (" +
                    result.description() + ")");
    }
}

namespace {

// Where the root element's tags lie, as the parser reports them: comments, processing
// instructions and character data, wherever they stand, are never mistaken for markup.
struct RootTags : ParserOwner {
    int depth = 0;
    XML_Index start = -1;  // the root's start tag
    int start_length = 0;
    XML_Index end = -1;  // its end tag, when it has one
    bool self_closing = false;
};

// The cast retraces the one made when the user data was set: a void pointer must go back to
// ParserOwner first, then to the derived type.
RootTags& root_tags(void* data) { return *static_cast<RootTags*>(static_cast<ParserOwner*>(data)); }

void XMLCALL root_start(void* data, const char*, const char**) {
    RootTags& tags = root_tags(data);
    // The depth is tested before it is raised, so only the root passes. For an empty root, the
    // length covers the whole tag up to "/>".
    if (tags.depth++ == 0) {
        tags.start = XML_GetCurrentByteIndex(tags.parser->get());
        tags.start_length = XML_GetCurrentByteCount(tags.parser->get());
    }
}

void XMLCALL root_end(void* data, const char*) {
    RootTags& tags = root_tags(data);
    if (--tags.depth == 0) {
        tags.end = XML_GetCurrentByteIndex(tags.parser->get());
        // Expat reports no bytes for the end of an empty-element tag.
        tags.self_closing = XML_GetCurrentByteCount(tags.parser->get()) == 0;
        tags.parser->stop();  // what follows the root cannot move it
    }
}

}  // namespace

// The fragment becomes the root's last child and is inserted as it is, so it must be well formed
// and use prefixes the root declares. In "<a><b/></a>" the end tag starts at byte 7, and "<c/>"
// goes in there.
std::string insert_before_root_end(std::string xml, std::string_view fragment) {
    ExpatParser parser("an XML part");
    RootTags tags;
    tags.parser = &parser;
    XML_SetUserData(parser.get(), static_cast<ParserOwner*>(&tags));
    XML_SetElementHandler(parser.get(), root_start, root_end);
    parser.parse(xml.data(), xml.size(), true);
    if (tags.end < 0 || tags.start < 0) {
        throw Error("the workbook is damaged: an XML part has no root element");
    }
    if (tags.self_closing) {
        // "<Types .../>" becomes "<Types ...>fragment</Types>".
        const auto at = static_cast<std::size_t>(tags.start);
        const auto length = static_cast<std::size_t>(tags.start_length);
        RawTag tag(std::string_view(xml).substr(at, length));
        tag.set_self_closing(false);
        return xml.substr(0, at) + tag.str() + std::string(fragment) + "</" + tag.name() + ">" +
               xml.substr(at + length);
    }
    xml.insert(static_cast<std::size_t>(tags.end), fragment);
    return xml;
}

// Splits one tag as it stands in the file, keeping attribute order, quote characters and escaped
// values, so that str changes little beyond the spacing. In a tag cut short, the unfinished
// attribute is dropped.
RawTag::RawTag(std::string_view raw) {
    std::size_t i = 0;
    if (i < raw.size() && raw[i] == '<') {
        ++i;
    }
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const std::size_t name_begin = i;
    while (i < raw.size() && !is_space(raw[i]) && raw[i] != '>' && raw[i] != '/') {
        ++i;
    }
    name_ = std::string(raw.substr(name_begin, i - name_begin));
    while (i < raw.size()) {
        while (i < raw.size() && is_space(raw[i])) {
            ++i;
        }
        if (i >= raw.size()) {
            break;
        }
        // Reached only between attributes, since values are consumed whole below; a slash or ">"
        // inside a value does not end the tag.
        if (raw[i] == '/') {
            self_closing_ = true;
            break;
        }
        if (raw[i] == '>') {
            break;
        }
        const std::size_t attr_begin = i;
        while (i < raw.size() && raw[i] != '=' && !is_space(raw[i])) {
            ++i;
        }
        Attribute attribute;
        attribute.name = std::string(raw.substr(attr_begin, i - attr_begin));
        while (i < raw.size() && (is_space(raw[i]) || raw[i] == '=')) {
            ++i;
        }
        if (i >= raw.size()) {
            break;
        }
        attribute.quote = raw[i++];
        const auto value_end = raw.find(attribute.quote, i);
        if (value_end == std::string_view::npos) {
            break;
        }
        attribute.value = std::string(raw.substr(i, value_end - i));
        i = value_end + 1;
        attributes_.push_back(std::move(attribute));
    }
}

std::string RawTag::prefix() const { return name_prefix(name_); }

// The value is still escaped as in the file. The pointer holds only until the attributes are next
// changed; null means absent, while an empty value gives an empty string.
const std::string* RawTag::get(std::string_view name) const {
    for (const auto& attribute : attributes_) {
        if (attribute.name == name) {
            return &attribute.value;
        }
    }
    return nullptr;
}

// Expects a value already escaped, as by escape_xml. An existing attribute keeps its place, a new
// one goes last.
void RawTag::set(std::string_view name, std::string_view escaped_value) {
    for (auto& attribute : attributes_) {
        if (attribute.name == name) {
            attribute.value = std::string(escaped_value);
            // A single-quoted attribute that receives "it's" would end too early, so it changes to
            // double quotes, which an escaped value cannot contain.
            if (attribute.value.find(attribute.quote) != std::string::npos) {
                attribute.quote = '"';
            }
            return;
        }
    }
    attributes_.push_back({std::string(name), std::string(escaped_value), '"'});
}

void RawTag::remove(std::string_view name) {
    std::erase_if(attributes_, [&](const Attribute& attribute) { return attribute.name == name; });
}

std::string RawTag::str() const {
    std::string out = "<" + name_;
    for (const auto& attribute : attributes_) {
        out += ' ';
        out += attribute.name;
        out += '=';
        out += attribute.quote;
        out += attribute.value;
        out += attribute.quote;
    }
    out += self_closing_ ? "/>" : ">";
    return out;
}

// Gives the shortest text that reads back as the same double, whatever the locale: 0.1 stays
// "0.1". The buffer is ample, as such a text takes at most 24 characters.
std::string format_number(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Accepts only decimal digits between optional blanks: " 42 " gives 42, while "", "-1", "1.5" and
// "4 2" give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer rejects trailing characters, as in "12a", and the error code rejects values
    // beyond 64 bits.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace xlsx::detail
