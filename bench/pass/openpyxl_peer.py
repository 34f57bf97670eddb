"""The plain script the pass is measured against: openpyxl loads the workbook, requests fetches
each linked picture one after another, Pillow limits and re-encodes it the way compress_image
does, openpyxl anchors it at its cell at the given height, fits row and column, and saves. A
link that cannot be fetched gets a failure text in its cell.

    openpyxl_peer.py WORKBOOK OUTPUT_FOLDER HEIGHT

Prints the number of pictures placed and the process's peak RSS in kB. pooled_peer.py runs the
same steps side by side and imports them from here."""
import os
import sys

import openpyxl
import requests
from openpyxl.drawing.image import Image as SheetImage
from openpyxl.utils import get_column_letter
from PIL import Image

MAX_WIDTH, MAX_HEIGHT, JPEG_QUALITY, PNG_COMPRESS_LEVEL = 1920, 2600, 70, 3
TIMEOUTS = (5, 30)  # connect, read: those of the pass


def fitted_size(w, h):
    ratio = min(MAX_WIDTH / w if w > MAX_WIDTH else 1, MAX_HEIGHT / h if h > MAX_HEIGHT else 1)
    return int(w * ratio), int(h * ratio)


def compress(image_path, output_path, draft=False):
    """With `draft`, a JPEG is decoded at the smallest 1/2, 1/4 or 1/8 scale still at least the
    target size (Pillow's shrink-on-load), then resampled as without it."""
    img = Image.open(image_path)
    w, h = img.size
    if w > MAX_WIDTH or h > MAX_HEIGHT:
        size = fitted_size(w, h)
        if draft:
            img.draft(img.mode, size)  # a no-op for every format but JPEG
        img = img.resize(size, Image.LANCZOS)
    if (img.format or "").upper() == "PNG" or image_path.lower().endswith(".png"):
        img.save(output_path, "PNG", compress_level=PNG_COMPRESS_LEVEL, optimize=True)
    else:
        img.convert("RGB").save(output_path, "JPEG", quality=JPEG_QUALITY, optimize=True)


def peak_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def job_folders(output_dir):
    originals = os.path.join(output_dir, "原图")
    compressed = os.path.join(output_dir, "压缩后图片")
    os.makedirs(originals, exist_ok=True)
    os.makedirs(compressed, exist_ok=True)
    return originals, compressed


def link_cells(book):
    """(sheet, cell, link) of every cell whose text is a web link, in walk order."""
    for ws in book.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                link = cell.value
                if isinstance(link, str) and link.startswith(("http://", "https://")):
                    yield ws, cell, link


def download(link, originals, row, column, title):
    """The picture's file name; the original is written into `originals`. Raises on failure."""
    response = requests.get(link, timeout=TIMEOUTS)
    response.raise_for_status()
    kind = response.headers.get("Content-Type", "")
    ext = ".png" if "png" in kind else ".jpg"
    name = f"{row}_{column}_{title.replace(' ', '_')}{ext}"
    with open(os.path.join(originals, name), "wb") as out:
        out.write(response.content)
    return name


def place(ws, cell, target, height, widths):
    """Anchors the picture at the cell at `height`, fits row and column (`widths`: this sheet's
    column widths set so far) and clears the cell."""
    picture = SheetImage(target)
    width = int(picture.width * (height / picture.height))
    picture.width, picture.height = width, height
    ws.add_image(picture, cell.coordinate)
    ws.row_dimensions[cell.row].height = height * 0.75
    letter = get_column_letter(cell.column)
    if width / 7 > widths.get(letter, 0):
        widths[letter] = width / 7
        ws.column_dimensions[letter].width = width / 7
    cell.value = None


def failed(cell, link, error):
    cell.value = f"[下载图片失败], 原因: {error} {link}"


def save(book, source, output_dir):
    base, ext = os.path.splitext(os.path.basename(source))
    book.save(os.path.join(output_dir, f"{base}_处理完成{ext}"))


def main(source, output_dir, height):
    originals, compressed = job_folders(output_dir)
    book = openpyxl.load_workbook(source)
    placed = 0
    widths = {}
    for ws, cell, link in link_cells(book):
        try:
            name = download(link, originals, cell.row, cell.column, ws.title)
        except Exception as error:
            failed(cell, link, error)
            continue
        target = os.path.join(compressed, name)
        compress(os.path.join(originals, name), target)
        place(ws, cell, target, height, widths.setdefault(ws.title, {}))
        placed += 1
    save(book, source, output_dir)
    print(f"{placed} {peak_kb()}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
