"""Whether two peers' output folders hold the same result: the same workbook edits (cell values,
pictures with their anchors and sizes, row heights, column widths), the same originals byte for
byte, and compressed pictures of the same names, formats and pixel sizes that show the same
picture: shrink-on-load decodes a JPEG at a smaller scale before the same resampling, which
filters fine detail (the noise of the benchmark's photos) differently, so the pixels are compared
averaged over 8 x 8 blocks; the difference pixel by pixel is printed beside.

    peers_agree.py FOLDER_A FOLDER_B

Prints one line, "agree: ..." or "differ: ...", and exits with 0 when they agree."""
import glob
import os
import sys

import openpyxl
from PIL import Image, ImageChops, ImageStat

# The largest mean difference per channel (0 to 255) allowed between two copies of a picture,
# averaged over 8 x 8 blocks.
MAX_MEAN_DIFFERENCE = 2.0
BLOCK = 8


def workbook_edits(folder):
    (path,) = glob.glob(os.path.join(folder, "*_处理完成*.xlsx"))
    book = openpyxl.load_workbook(path)
    edits = {}
    for ws in book.worksheets:
        pictures = sorted(
            (p.anchor._from.row, p.anchor._from.col, p.width, p.height) for p in ws._images)
        edits[ws.title] = {
            "values": {c.coordinate: c.value for row in ws.iter_rows() for c in row},
            "pictures": pictures,
            "rows": {r: d.height for r, d in ws.row_dimensions.items() if d.height is not None},
            "columns": {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth},
        }
    return edits


def files(folder, name):
    where = os.path.join(folder, name)
    return sorted(os.listdir(where)), where


def main(a, b):
    if workbook_edits(a) != workbook_edits(b):
        print("differ: the result workbooks")
        return 1
    names_a, originals_a = files(a, "原图")
    names_b, originals_b = files(b, "原图")
    if names_a != names_b:
        print("differ: the originals' names")
        return 1
    for name in names_a:
        with open(os.path.join(originals_a, name), "rb") as x, \
                open(os.path.join(originals_b, name), "rb") as y:
            if x.read() != y.read():
                print(f"differ: original {name}")
                return 1
    names_a, compressed_a = files(a, "压缩后图片")
    names_b, compressed_b = files(b, "压缩后图片")
    if names_a != names_b:
        print("differ: the compressed pictures' names")
        return 1
    worst = fine = 0.0
    for name in names_a:
        x = Image.open(os.path.join(compressed_a, name))
        y = Image.open(os.path.join(compressed_b, name))
        if (x.format, x.size, x.mode) != (y.format, y.size, y.mode):
            print(f"differ: {name} is {x.format} {x.size} {x.mode} and {y.format} {y.size} {y.mode}")
            return 1
        x, y = x.convert("RGB"), y.convert("RGB")
        fine = max(fine, max(ImageStat.Stat(ImageChops.difference(x, y)).mean))
        mean = max(ImageStat.Stat(ImageChops.difference(x.reduce(BLOCK), y.reduce(BLOCK))).mean)
        worst = max(worst, mean)
        if mean > MAX_MEAN_DIFFERENCE:
            print(f"differ: {name} by {mean:.2f} on average over {BLOCK} x {BLOCK} blocks")
            return 1
    print(f"agree: same workbook edits and originals, {len(names_a)} pictures of the same names, "
          f"formats and sizes, at most {worst:.2f} apart on average over {BLOCK} x {BLOCK} blocks "
          f"(of 255; pixel by pixel {fine:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
