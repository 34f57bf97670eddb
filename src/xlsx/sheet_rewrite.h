#pragma once
// Re-streaming of changed parts: the original markup passes through byte for byte, except the
// elements an edit touches and the ones it adds where worksheet_order (format.h) puts them.
#include <cstddef>
#include <memory>
#include <string>

#include "xlsx/markup_editor.h"
#include "xlsx/model.h"

namespace xlsx::detail {

std::unique_ptr<MarkupEditor> make_sheet_editor(std::string part, SheetRewrite rewrite);
// Sets the active tab of the first workbook view.
std::unique_ptr<MarkupEditor> make_workbook_editor(std::string part, std::size_t active_tab);

}  // namespace xlsx::detail
