#pragma once
// What the pass tells the user when its job folder, its workbook or its result cannot be had: the
// reason in the user's terms, what to do about it, and the technical text last.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "xlsx/types.h"

namespace processing {

// The last line of a run that met no link cell: what the pass takes for a link.
inline constexpr std::string_view NO_LINKS_HINT =
    "未找到图片链接：只有以 http:// 或 https:// 开头的单元格文字或超链接才会被当作图片链接处理"
    "（每个单元格一个链接）。";

// A folder of the run that exists as a link to elsewhere: what the run writes would land wherever
// it points, outside the job folder.
class LinkedFolder : public std::runtime_error {
  public:
    explicit LinkedFolder(const std::string& path);
};

// A folder of the job that cannot be made.
std::string folder_failure(const std::string& path, const std::exception& e);

// A workbook that cannot be loaded, by what the file's first bytes show.
std::string load_failure(const std::string& input_file, const std::exception& e);

// A workbook whose pictures cannot go into its cells in the chosen `placement`: a strict one, or
// one whose cell pictures are damaged already (`e`).
std::string strict_workbook_refusal();
std::string broken_cell_pictures(const std::exception& e);

// The result workbook that cannot be saved at `path`.
std::string save_failure(const std::string& path, const std::exception& e);

// Throws std::runtime_error when the result `file_name` cannot be created in `output_dir`: the
// name or the whole path is longer than the platform allows.
void check_result_path(const std::string& output_dir, const std::string& file_name);
// The warning for a result whose full path is longer than the spreadsheet program opens (Excel:
// 218 characters), though the system can save it; nothing when it fits.
std::optional<std::string> result_path_warning(const std::string& output_dir,
                                               const std::string& file_name);

}  // namespace processing
