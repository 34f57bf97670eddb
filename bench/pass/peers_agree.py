"""Whether two peers' output folders hold the same result: the same workbook edits (cell values,
pictures with their anchors and sizes, row heights, column widths), the same originals byte for
byte, and compressed pictures of the same names, formats and pixel sizes. Pictures written by the
same steps are the same bytes; a JPEG that shrink-on-load decoded at a smaller scale is the same
picture but not the same pixels (the decoder averages before it clips, which lifts saturated
noise), so those are compared averaged over 8 x 8 blocks, within a few levels.

    peers_agree.py FOLDER_A FOLDER_B

Prints one line, "agree: ..." or "differ: ...", and exits with 0 when they agree."""
import glob
import os
import sys

import openpyxl
from PIL import Image, ImageChops, ImageStat

# The largest mean difference per channel (0 to 255) allowed between two copies of a picture,
# averaged over 8 x 8 blocks.
MAX_MEAN_DIFFERENCE = 6.0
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
    identical = 0
    for name in names_a:
        path_a, path_b = os.path.join(compressed_a, name), os.path.join(compressed_b, name)
        with open(path_a, "rb") as x, open(path_b, "rb") as y:
            if x.read() == y.read():
                identical += 1
                continue
        x, y = Image.open(path_a), Image.open(path_b)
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
    print(f"agree: same workbook edits and originals; of {len(names_a)} compressed pictures "
          f"{identical} the same bytes, the others of the same names, formats and sizes, at most "
          f"{worst:.2f} apart (of 255) averaged over {BLOCK} x {BLOCK} blocks, {fine:.2f} pixel "
          f"by pixel")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
