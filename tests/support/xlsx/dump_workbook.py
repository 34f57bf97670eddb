"""Reads a workbook with openpyxl and prints what the tests check, as JSON (shape in openpyxl.h)."""
import json
import sys
import warnings

warnings.simplefilter("ignore")

import openpyxl  # noqa: E402
from openpyxl.utils import get_column_letter  # noqa: E402


def plain(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def stored_cells(ws, stored):
    # A read-only load gives the values as stored: a normal load fills an empty cell that has a
    # hyperlink with the link's target.
    cells = {}
    for row in stored.iter_rows():
        for c in row:
            if getattr(c, "coordinate", None) is not None and c.value is not None:
                cells[c.coordinate] = {"value": plain(c.value), "hyperlink": None}
    for row in ws.iter_rows():
        for c in row:
            if c.hyperlink is not None:
                link = {"target": c.hyperlink.target, "location": c.hyperlink.location}
                cells.setdefault(c.coordinate, {"value": None})["hyperlink"] = link
    return cells


def dump_sheet(ws, stored):
    s = {"title": ws.title, "max_row": ws.max_row, "max_column": ws.max_column, "cells": {},
         "stored_cells": stored_cells(ws, stored), "hyperlinks": {}, "row_heights": {},
         "columns": [], "column_widths": {}, "images": [], "charts": len(ws._charts),
         "merged": sorted(str(r) for r in ws.merged_cells.ranges), "freeze": ws.freeze_panes,
         "tab_selected": bool(ws.sheet_view.tabSelected), "top_left": ws.sheet_view.topLeftCell,
         "selection": [{"activeCell": x.activeCell,
                        "sqref": str(x.sqref) if x.sqref is not None else None,
                        "pane": x.pane} for x in ws.sheet_view.selection],
         "fonts_bold": {}, "comments": {}}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                s["cells"][c.coordinate] = plain(c.value)
            if c.hyperlink is not None:
                s["hyperlinks"][c.coordinate] = {"target": c.hyperlink.target,
                                                 "location": c.hyperlink.location}
            if c.comment is not None:
                s["comments"][c.coordinate] = c.comment.text
            if c.has_style and c.font is not None and c.font.b:
                s["fonts_bold"][c.coordinate] = True
    for r, d in ws.row_dimensions.items():
        if d.ht is not None:
            s["row_heights"][str(r)] = d.ht
    for d in ws.column_dimensions.values():
        s["columns"].append({"min": d.min, "max": d.max, "width": d.width,
                             "custom": bool(d.customWidth)})
        if d.customWidth and d.min is not None:
            for index in range(d.min, (d.max or d.min) + 1):
                s["column_widths"][get_column_letter(index)] = d.width
    for img in ws._images:
        a = img.anchor
        entry = {"anchor": type(a).__name__}
        if hasattr(a, "_from"):
            entry.update(col=a._from.col, row=a._from.row, col_off=a._from.colOff,
                         row_off=a._from.rowOff)
        if getattr(a, "ext", None) is not None:
            entry.update(cx=a.ext.cx, cy=a.ext.cy)
        entry["format"] = img.format.lower() if img.format else img.format
        entry["size"] = [img.width, img.height]
        s["images"].append(entry)
    return s


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    stored = openpyxl.load_workbook(sys.argv[1], read_only=True)
    out = {"sheetnames": wb.sheetnames, "active": wb.index(wb.active),
           "chartsheets": [c.title for c in wb.chartsheets],
           "sheets": [dump_sheet(ws, stored[ws.title]) for ws in wb.worksheets]}
    stored.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
