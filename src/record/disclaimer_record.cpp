/*
 * Keeps a small JSON object in the program folder that records the acceptance and, beside it, the
 * last dialog folder, and renders the disclaimer as HTML and as plain text. The record is read
 * from disk whenever it is needed, so nothing of it is cached between calls. Acceptance has to be
 * saved first: while the record is empty, save_last_dialog_folder writes nothing. Errors in
 * reading, parsing or writing end in a log line or an empty result instead of reaching the caller.
 * Both renderings walk the same static blocks.
 */
#include "record/disclaimer_record.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/timestamp.h"

namespace fs = std::filesystem;

namespace {

// Python-like truthiness of a JSON value.
bool counts_as_true(const nlohmann::json& value) {
    // Strings are tested for emptiness only, so "false" counts as true, as do 1 and [0]; 0, 0.0,
    // [] and null count as false.
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return !value.empty();
        default:
            return false;  // null, discarded, binary
    }
}

}  // namespace

std::string DISCLAIMER_CONFIG() {
    return core::join_path(program_folder(), "disclaimer_config.json");
}

bool check_disclaimer_agreement() {
    const fs::path path = core::to_path(DISCLAIMER_CONFIG());
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw: it gives false, so the
    // disclaimer counts as not accepted and nothing is logged.
    if (!fs::exists(path, ec)) {
        return false;
    }
    try {
        const std::string content = core::read_file(DISCLAIMER_CONFIG());
        // The parser rejects invalid UTF-8, so a record that is no UTF-8 text fails here too.
        const nlohmann::json record = nlohmann::json::parse(content);
        // find() on a non-object simply returns end(), so without this check a record such as []
        // would be turned down silently; the throw takes it to the log line below.
        if (!record.is_object()) {
            throw std::runtime_error(std::string("the record is a JSON ") + record.type_name() +
                                     ", not an object");
        }
        // An object without the key is a plain "not accepted", not an error, and is not logged.
        const auto it = record.find("disclaimer_accepted");
        return it != record.end() && counts_as_true(*it);
    } catch (const std::exception& e) {
        core::log_error(std::string("读取免责声明配置失败: ") + e.what());
        return false;
    }
}

namespace {

// ensure_ascii off writes non-ASCII characters as they are; dump() adds no final line break.
std::string record_text(const nlohmann::ordered_json& record) {
    std::string text = record.dump(2, ' ', false);
    const std::string_view line_break = core::text_line_break();
    if (line_break == "\n") {
        return text;
    }
    // Line breaks inside string values are dumped as escapes, so each raw '\n' here comes from the
    // indentation and replacing it cannot alter a value.
    std::string out;
    // Room for eight line breaks; a record with two keys has three and one with three keys has
    // four. More would only make the string grow.
    out.reserve(text.size() + 8 * line_break.size());
    for (char c : text) {
        if (c == '\n') {
            out += line_break;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string disclaimer_record_text(const std::string& accept_time) {
    // The ordered type keeps insertion order, so disclaimer_accepted is written before
    // accept_time.
    nlohmann::ordered_json record;
    record["disclaimer_accepted"] = true;
    record["accept_time"] = accept_time;
    return record_text(record);
}

// Builds a new record instead of updating the one on disk. This replaces an unreadable record, and
// a last_folder kept in the old one goes with it.
bool save_disclaimer_agreement() {
    try {
        const std::string text = disclaimer_record_text(core::stamp_for_log());
        core::write_file(DISCLAIMER_CONFIG(), text);
        return true;
    } catch (const std::exception& e) {
        core::log_error(std::string("保存免责声明配置失败: ") + e.what());
        return false;
    }
}

std::string disclaimer_save_failure_text() {
    return "无法保存免责声明的确认记录，下次启动时还会再次显示免责声明。\n"
           "程序所在的文件夹不能写入: " +
           core::display_path(program_folder()) +
           "\n请把整个程序文件夹移到可以写入的位置（例如桌面或 D:\\工具，不要放在 "
           "C:\\Program Files 里）后再启动。";
}

namespace {

constexpr const char* LAST_FOLDER_KEY = "last_folder";

// The record as it stands, or an empty object when there is none or it cannot be read.
nlohmann::ordered_json read_record() {
    try {
        const fs::path path = core::to_path(DISCLAIMER_CONFIG());
        std::error_code ec;
        if (fs::exists(path, ec)) {
            // Parsed as ordered_json so that save_last_dialog_folder writes the keys back in the
            // order they had on disk.
            nlohmann::ordered_json record =
                nlohmann::ordered_json::parse(core::read_file(DISCLAIMER_CONFIG()));
            // Valid JSON of another type falls through to the empty object, so callers can use
            // find() and assign by key without checking the type.
            if (record.is_object()) {
                return record;
            }
        }
    } catch (const std::exception&) {
        // An unreadable record holds no folder; check_disclaimer_agreement reports it.
    }
    return nlohmann::ordered_json::object();
}

}  // namespace

std::string last_dialog_folder() {
    const nlohmann::ordered_json record = read_record();
    const auto it = record.find(LAST_FOLDER_KEY);
    // The type check keeps get() from throwing on a hand-edited value such as a number, which
    // reads as no folder.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void save_last_dialog_folder(const std::string& folder) {
    try {
        nlohmann::ordered_json record = read_record();
        // Empty stands for a missing file, an unreadable one and a literal {} alike. Writing here
        // would put a record with only a folder in place of one that could not be read.
        if (record.empty()) {
            return;  // no acceptance to keep it beside: the gate writes the record first
        }
        // An unchanged folder costs no write. A missing key reads as empty, so an empty folder is
        // not added to a record that has none.
        if (record.value(LAST_FOLDER_KEY, std::string()) == folder) {
            return;
        }
        record[LAST_FOLDER_KEY] = folder;
        core::write_file(DISCLAIMER_CONFIG(), record_text(record));
    } catch (const std::exception& e) {
        core::log_warning(std::string("保存上次使用的文件夹失败: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The disclaimer text, kept once as blocks so the rich and the plain rendering cannot drift.

namespace {

enum class BlockKind { Title, Heading, Paragraph, Item, Closing };

// The text goes into the HTML unescaped, so it must not contain characters such as < or & that
// would be read as markup.
struct Block {
    BlockKind kind;
    const char* text;
};

// Order matters: blocks are rendered as listed, and neighbouring Items form one list in the HTML.
const std::vector<Block>& disclaimer_blocks() {
    static const std::vector<Block> blocks = {
        {BlockKind::Title, "免责声明"},

        {BlockKind::Heading, "用户责任"},
        {BlockKind::Paragraph,
         "本工具仅为本地数据处理软件，不提供、不存储、不解析任何第三方链接所指向的内容。"
         "用户须确保所提供的链接及下载行为符合以下要求："},
        {BlockKind::Item, "用户对链接内容拥有合法授权或使用权；"},
        {BlockKind::Item,
         "不违反任何国家或地区的法律法规（包括但不限于著作权法、数据隐私保护法、网络安全法）；"},
        {BlockKind::Item, "不用于任何非法目的（如传播恶意软件、盗版内容等）。"},

        {BlockKind::Heading, "工具限制"},
        {BlockKind::Item, "本工具仅提供自动化下载功能，不提供任何代理、解析或内容审核服务；"},
        {BlockKind::Item,
         "开发者无法控制用户提供的链接内容，对所下载内容的合法性、安全性及完整性不承担任何责任；"},
        {BlockKind::Item,
         "因网络问题、链接失效或目标服务器限制导致的下载失败或数据损坏，开发者不承担责任。"},

        {BlockKind::Heading, "风险自担"},
        {BlockKind::Paragraph,
         "使用本工具所产生的一切直接或间接后果（包括但不限于法律纠纷、数据泄露、系统损坏等）"
         "均由用户自行承担。建议用户在使用前充分评估风险，并做好数据备份。"},

        {BlockKind::Heading, "禁止用途"},
        {BlockKind::Paragraph, "严禁将本工具用于以下场景："},
        {BlockKind::Item, "攻击、入侵他人服务器或网络；"},
        {BlockKind::Item, "下载、传播违法、侵权或淫秽色情内容；"},
        {BlockKind::Item, "违反《中华人民共和国计算机信息系统安全保护条例》或其他法律法规的行为。"},

        {BlockKind::Heading, "免责范围"},
        {BlockKind::Paragraph,
         "对于用户因滥用本工具而造成的任何损失或引起的第三方索赔，开发者不承担任何责任。"
         "若用户违反本声明，开发者有权依法追究其法律责任。"},

        {BlockKind::Closing, "继续使用本工具即视为已阅读并同意以上条款。"},
    };
    return blocks;
}

}  // namespace

const std::string& disclaimer_rich_text() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string html = [] {
        std::string out;
        bool in_list = false;
        for (const Block& b : disclaimer_blocks()) {
            // A list has no end marker among the blocks, so the first block that is not an Item
            // closes it before writing its own element.
            if (b.kind != BlockKind::Item && in_list) {
                out += "</ul>\n";
                in_list = false;
            }
            switch (b.kind) {
                case BlockKind::Title:
                    out += std::string("<h3>") + b.text + "</h3>\n";
                    break;
                case BlockKind::Heading:
                    out += std::string("<h4>") + b.text + "</h4>\n";
                    break;
                case BlockKind::Paragraph:
                    out += std::string("<p>") + b.text + "</p>\n";
                    break;
                case BlockKind::Item:
                    // Only the first Item of a run opens the list: the three under the first
                    // heading give one <ul> with three <li>.
                    if (!in_list) {
                        out += "<ul>\n";
                        in_list = true;
                    }
                    out += std::string("<li>") + b.text + "</li>\n";
                    break;
                case BlockKind::Closing:
                    out += std::string("<p><b>") + b.text + "</b></p>";
                    break;
            }
        }
        // Needed when the last block is an Item, since no later block would then close the list.
        if (in_list) {
            out += "</ul>";
        }
        return out;
    }();
    return html;
}

// Built anew on each call. The Title gets no empty line before it, and the text ends with a line
// break, unlike the rich text.
std::string disclaimer_plain_text() {
    std::string out;
    for (const Block& b : disclaimer_blocks()) {
        // An empty line before each heading and before the closing sentence.
        if (b.kind == BlockKind::Heading || b.kind == BlockKind::Closing) {
            out += '\n';
        }
        if (b.kind == BlockKind::Item) {
            out += "  • ";
        }
        out += b.text;
        out += '\n';
    }
    return out;
}
