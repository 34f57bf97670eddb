"""Reads a workbook with openpyxl and prints what the tests check, as JSON."""
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def cell_value(value):
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    return str(value)


def stored_values(ws):
    # A read-only load gives the values as stored: a normal load fills an empty cell that has a
    # hyperlink with the link's target.
    values = {}
    for row in ws.iter_rows():
        for c in row:
            if getattr(c, "coordinate", None) is not None and c.value is not None:
                values[c.coordinate] = c.value
    return values


def dump_sheet(ws, values):
    cells = {}
    for coordinate, value in values.items():
        cells[coordinate] = {"value": cell_value(value), "hyperlink": None}
    for row in ws.iter_rows():
        for c in row:
            if c.hyperlink is not None:
                link = {"target": c.hyperlink.target, "location": c.hyperlink.location}
                cells.setdefault(c.coordinate, {"value": None})["hyperlink"] = link
    pictures = []
    for img in ws._images:
        anchor = img.anchor
        pictures.append({
            "anchor": type(anchor).__name__,
            "col": anchor._from.col,
            "row": anchor._from.row,
            "col_off": anchor._from.colOff,
            "row_off": anchor._from.rowOff,
            "cx": anchor.ext.width if getattr(anchor, "ext", None) is not None else None,
            "cy": anchor.ext.height if getattr(anchor, "ext", None) is not None else None,
            "format": (img.format or "").lower(),
            "size": [img.width, img.height],
        })
    rows = {str(r): d.height for r, d in ws.row_dimensions.items() if d.height is not None}
    cols = {}
    for d in ws.column_dimensions.values():
        if d.customWidth and d.min is not None:
            for index in range(d.min, (d.max or d.min) + 1):
                cols[get_column_letter(index)] = d.width
    view = ws.sheet_view
    selection = view.selection[0] if view.selection else None
    return {
        "title": ws.title,
        "cells": cells,
        "pictures": pictures,
        "row_heights": rows,
        "column_widths": cols,
        "view": {
            "top_left": view.topLeftCell,
            "tab_selected": bool(view.tabSelected),
            "active_cell": selection.activeCell if selection else None,
            "sqref": str(selection.sqref) if selection else None,
        },
    }


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    stored = openpyxl.load_workbook(sys.argv[1], read_only=True)
    out = {
        "sheets": [dump_sheet(ws, stored_values(stored[ws.title])) for ws in wb.worksheets],
        "active": wb.active.title if wb.active is not None else None,
    }
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
