#include "xlsx/openpyxl.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/paths.h"

namespace xlsx_fixtures {

namespace {

const char* const DUMP_SCRIPT = R"PY(
import json, sys, warnings
warnings.simplefilter("ignore")
import openpyxl

def plain(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)

wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheetnames": wb.sheetnames, "active": wb.index(wb.active),
       "chartsheets": [c.title for c in wb.chartsheets], "sheets": []}
for ws in wb.worksheets:
    s = {"title": ws.title, "max_row": ws.max_row, "max_column": ws.max_column, "cells": {},
         "hyperlinks": {}, "row_heights": {}, "columns": [], "images": [], "charts": len(ws._charts),
         "merged": sorted(str(r) for r in ws.merged_cells.ranges), "freeze": ws.freeze_panes,
         "tab_selected": bool(ws.sheet_view.tabSelected), "top_left": ws.sheet_view.topLeftCell,
         "selection": [{"activeCell": x.activeCell, "sqref": str(x.sqref) if x.sqref is not None else None,
                        "pane": x.pane} for x in ws.sheet_view.selection],
         "fonts_bold": {}, "comments": {}}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                s["cells"][c.coordinate] = plain(c.value)
            if c.hyperlink is not None:
                s["hyperlinks"][c.coordinate] = {"target": c.hyperlink.target, "location": c.hyperlink.location}
            if c.comment is not None:
                s["comments"][c.coordinate] = c.comment.text
            if c.has_style and c.font is not None and c.font.b:
                s["fonts_bold"][c.coordinate] = True
    for r, d in ws.row_dimensions.items():
        if d.ht is not None:
            s["row_heights"][str(r)] = d.ht
    for k, d in ws.column_dimensions.items():
        s["columns"].append({"min": d.min, "max": d.max, "width": d.width, "custom": bool(d.customWidth)})
    for img in ws._images:
        a = img.anchor
        entry = {"anchor": type(a).__name__}
        if hasattr(a, "_from"):
            entry.update(col=a._from.col, row=a._from.row, col_off=a._from.colOff, row_off=a._from.rowOff)
        if getattr(a, "ext", None) is not None:
            entry.update(cx=a.ext.cx, cy=a.ext.cy)
        entry["format"] = img.format
        s["images"].append(entry)
    out["sheets"].append(s)
print(json.dumps(out))
)PY";

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

const char* python_interpreter() { return VELTRANO_PYTHON; }

nlohmann::json openpyxl_dump(const std::filesystem::path& workbook) {
    const std::string python = python_interpreter();
    if (python.empty())
        throw std::runtime_error("no Python interpreter with openpyxl was found at configure time");
    const auto script = std::filesystem::temp_directory_path() /
                        ("veltrano_openpyxl_dump_" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream out(script);
        out << DUMP_SCRIPT;
    }
    const std::string command = quote(python) + " " + quote(core::to_utf8(script)) + " " +
                                quote(core::to_utf8(workbook)) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + python);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(script);
    if (status != 0)
        throw std::runtime_error("openpyxl could not read " + core::to_utf8(workbook) + ":\n" +
                                 output);
    return nlohmann::json::parse(output);
}

}  // namespace xlsx_fixtures
