/*
 * Words the failures of a pass for the user: what went wrong, what to do about it and, where an
 * exception is at hand, its own text at the end as technical information. Failed writes share
 * write_advice, which goes by the system's error code, while load_failure looks at the input file
 * itself to find the likely cause. The result's path is judged by two functions: check_result_path
 * throws when the system could not hold it, and result_path_warning only returns a text when the
 * file can be saved but Excel may not open it.
 */
#include "processing/pass_messages.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/file_io.h"
#include "core/path_limits.h"
#include "core/paths.h"
#include "core/text.h"
#include "processing/placement.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;

namespace processing {
namespace {

// What the user can do about a write into the output folder that failed, by the system's reason.
std::string write_advice(const std::exception& e) {
    // Stays zero when the exception carries no code; zero matches none of the conditions below, so
    // the general advice at the end is given.
    std::error_code code;
    // Filesystem errors derive from std::system_error and are caught here too. Comparing with
    // std::errc matches by meaning, so the same tests serve Windows and POSIX codes.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        code = system->code();
    } else if (const auto* save = dynamic_cast<const xlsx::SaveError*>(&e)) {
        code = save->code();
    }
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system) {
        return "没有写入权限。请选择其他输出目录，或检查该文件夹的权限后重试。";
    }
    if (code == std::errc::filename_too_long) {
        return "路径过长。请缩短工作簿的文件名，或选择路径较短的输出目录后重试。";
    }
    if (code == std::errc::no_space_on_device) {
        return "磁盘空间不足。请清理磁盘或选择其他输出目录后重试。";
    }
    return "请确认输出位置存在且可以写入，或选择其他输出目录后重试。";
}

}  // namespace

// The whole message is built here, so whoever catches the exception can show what() as it is.
LinkedFolder::LinkedFolder(const std::string& path)
    : std::runtime_error("无法使用输出目录 " + core::display_path(path) +
                         "：它是指向其他位置的链接（符号链接或目录联接），"
                         "文件会被写到链接所指的地方。请删除或重命名这个链接，"
                         "或选择其他输出目录后重试。") {}

std::string folder_failure(const std::string& path, const std::exception& e) {
    return "无法创建输出目录 " + core::display_path(path) + "：" + write_advice(e) +
           " 技术信息: " + e.what();
}

std::string load_failure(const std::string& input_file, const std::exception& e) {
    std::error_code ec;
    // Asked first, because a folder's read error would otherwise end in advice about missing or
    // locked files. If the question itself fails, the answer is false and the checks below go on.
    if (fs::is_directory(core::to_path(input_file), ec)) {
        return "这是一个文件夹，不是Excel工作簿文件: " + core::display_path(input_file) +
               "。请选择一个 .xlsx 文件后重试。";
    }
    std::optional<std::string> head;
    // A failed read is an answer in itself: head stays empty and selects the "cannot read" advice.
    // The exception reported remains the one passed in.
    try {
        head = core::read_file_head(input_file, 8);
    } catch (const std::exception&) {
    }
    std::string advice;
    // Must come before the look at the head: a refused workbook can be readable and begin with
    // "PK", and would then be called damaged.
    if (dynamic_cast<const xlsx::RefusedError*>(&e) != nullptr) {
        advice =
            "这个工作簿的内容远超真实工作簿的规模（可能已损坏，或是特意构造的文件），"
            "为保护电脑的内存不予处理。请在 Excel 中打开它，确认内容后另存为 .xlsx 格式再重试。";
    } else if (!head) {
        advice = "无法读取Excel文件。请确认文件存在、没有被其他程序占用，并且有读取权限。";
    } else {
        // Encrypted workbooks and old .xls files share this beginning, so the bytes cannot tell
        // them apart and the advice covers both.
        if (core::starts_with(*head, "\xD0\xCF\x11\xE0")) {
            // An .xlsx file is a ZIP archive and begins with "PK". A file too short to hold those
            // two bytes is also reported here as no workbook.
            advice =
                "这是加密的工作簿或旧版 .xls 文件，本程序只能处理未加密的 .xlsx 工作簿。"
                "请在 Excel 中取消打开密码，并另存为 .xlsx 格式后重试。";
        } else if (!core::starts_with(*head, "PK")) {
            advice =
                "这个文件不是 .xlsx 工作簿（可能是其他文件改了扩展名）。"
                "请在 Excel 中打开它并另存为 .xlsx 格式后重试。";
        } else {
            // The beginning is right, so the fault lies further inside the file.
            advice = "Excel文件已损坏或不完整。请在 Excel 中打开它并另存为 .xlsx 格式后重试。";
        }
    }
    return advice + " 技术信息: " + e.what();
}

std::string strict_workbook_refusal() {
    // The label is fetched from placement_label rather than written out, so the advice quotes the
    // choice by the name that function gives it.
    return "该工作簿以 Strict Open XML 格式保存，无法把图片嵌入单元格；请选择图片放置方式“" +
           std::string(placement_label(xlsx::Placement::Floating)) + "”";
}

std::string broken_cell_pictures(const std::exception& e) {
    return "工作簿中已有的单元格图片数据已损坏，无法把图片嵌入单元格；请选择图片放置方式“" +
           std::string(placement_label(xlsx::Placement::Floating)) + "”。技术信息: " + e.what();
}

std::string save_failure(const std::string& path, const std::exception& e) {
    return "无法保存结果文件 " + core::display_path(path) + "：" + write_advice(e) +
           " 技术信息: " + e.what();
}

// The result workbook must be creatable where the save will put it; checked before any download
// so that no work is done that the save would lose. The save's temporary file has a short name of
// its own, so the result's name and path are what must fit.
void check_result_path(const std::string& output_dir, const std::string& file_name) {
    const core::PathLimits limits = core::path_limits();
    const std::string path = core::join_path(output_dir, file_name);
    const std::size_t name_length = core::path_length(file_name);
    const std::size_t path_length = core::path_length(path);
    // The name is checked before the whole path, because another output folder cannot help a name
    // that is too long by itself. A length equal to the limit passes: with a limit of 255, 255 is
    // accepted and 256 refused.
    if (name_length > limits.component) {
        throw std::runtime_error("工作簿的文件名过长，无法保存结果文件 " + file_name + "（" +
                                 std::to_string(name_length) + " " + limits.unit + "，最多 " +
                                 std::to_string(limits.component) + " " + limits.unit +
                                 "）。请缩短工作簿的文件名后重试。");
    }
    if (path_length > limits.whole) {
        throw std::runtime_error("结果文件的完整路径过长，无法保存 " + core::display_path(path) +
                                 "（" + std::to_string(path_length) + " " + limits.unit +
                                 "，最多 " + std::to_string(limits.whole) + " " + limits.unit +
                                 "）。请缩短工作簿的文件名，或选择路径较短的输出目录后重试。");
    }
}

std::optional<std::string> result_path_warning(const std::string& output_dir,
                                               const std::string& file_name) {
    const core::PathLimits limits = core::path_limits();
    const std::string path = core::join_path(output_dir, file_name);
    const std::size_t length = core::path_length(path);
    // A limit of 0 means there is none to warn about. Otherwise the limit itself still passes: at
    // 200, a path of 200 gives no warning and one of 201 does.
    if (limits.spreadsheet_whole == 0 || length <= limits.spreadsheet_whole) {
        return std::nullopt;
    }
    return "注意: 结果文件的完整路径有 " + std::to_string(length) + " 个" + limits.unit +
           "，超过了 Excel 能打开的 " + std::to_string(limits.spreadsheet_whole) + " 个" +
           limits.unit + "（" + core::display_path(path) +
           "）。文件照常保存，但 Excel "
           "可能打不开它；请缩短工作簿的文件名，或选择路径较短的输出目录。";
}

}  // namespace processing
