#pragma once
// Reads a workbook back with openpyxl (system Python) for cross-checks.
#include <filesystem>
#include <nlohmann/json.hpp>

namespace xlsx_fixtures {

// The interpreter that imports openpyxl, as configured; empty when there is none.
const char* python_interpreter();

// {"sheetnames": [...], "active": i, "chartsheets": [...], "sheets": [{"title", "max_row",
//  "max_column", "cells": {"A1": value}, "hyperlinks": {"A1": {"target", "location"}},
//  "row_heights": {"5": 75.0}, "columns": [{"min", "max", "width", "custom"}],
//  "images": [{"anchor", "col", "row", "col_off", "row_off", "cx", "cy"}], "charts": n,
//  "merged": [...], "freeze": "A2" | null, "tab_selected": b, "top_left": "A1",
//  "selection": [{"activeCell", "sqref", "pane"}], "fonts_bold": {"A1": true},
//  "comments": {"A2": "text"}}]}
// Each sheet also has "stored_cells": {"A1": {"value", "hyperlink": {"target", "location"} |
// null}} with the values as stored (a normal load gives an empty linked cell its target),
// "column_widths": {"C": 28.6} for custom widths, and each image a "format" in lower case and
// its pixel "size": [w, h]. The script is dump_workbook.py.
nlohmann::json openpyxl_dump(const std::filesystem::path& workbook);

}  // namespace xlsx_fixtures
