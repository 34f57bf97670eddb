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


def paired(a, b, name):
    """The files of subfolder `name` as (file name, path in a, path in b), or None when the two
    subfolders hold different names."""
    names = sorted(os.listdir(os.path.join(a, name)))
    if names != sorted(os.listdir(os.path.join(b, name))):
        return None
    return [(n, os.path.join(a, name, n), os.path.join(b, name, n)) for n in names]


def same_bytes(path_a, path_b):
    with open(path_a, "rb") as x, open(path_b, "rb") as y:
        return x.read() == y.read()


def main(a, b):
    if workbook_edits(a) != workbook_edits(b):
        print("differ: the result workbooks")
        return 1
    originals = paired(a, b, "原图")
    if originals is None:
        print("differ: the originals' names")
        return 1
    for name, path_a, path_b in originals:
        if not same_bytes(path_a, path_b):
            print(f"differ: original {name}")
            return 1
    compressed = paired(a, b, "压缩后图片")
    if compressed is None:
        print("differ: the compressed pictures' names")
        return 1
    worst = fine = 0.0
    identical = 0
    for name, path_a, path_b in compressed:
        if same_bytes(path_a, path_b):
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
    print(f"agree: same workbook edits and originals; of {len(compressed)} compressed pictures "
          f"{identical} the same bytes, the others of the same names, formats and sizes, at most "
          f"{worst:.2f} apart (of 255) averaged over {BLOCK} x {BLOCK} blocks, {fine:.2f} pixel "
          f"by pixel")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
