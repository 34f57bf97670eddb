"""The plain script the pass is measured against: openpyxl loads the workbook, requests fetches
each linked picture one after another, Pillow limits and re-encodes it the way compress_image
does, openpyxl anchors it at its cell at the given height, fits row and column, and saves.

    openpyxl_peer.py WORKBOOK OUTPUT_FOLDER HEIGHT

Prints the number of pictures placed and the process's peak RSS in kB."""
import os
import sys

import openpyxl
import requests
from openpyxl.drawing.image import Image as SheetImage
from openpyxl.utils import get_column_letter
from PIL import Image

MAX_WIDTH, MAX_HEIGHT, JPEG_QUALITY, PNG_COMPRESS_LEVEL = 1920, 2600, 70, 3


def compress(image_path, output_path):
    img = Image.open(image_path)
    w, h = img.size
    if w > MAX_WIDTH or h > MAX_HEIGHT:
        ratio = min(MAX_WIDTH / w if w > MAX_WIDTH else 1, MAX_HEIGHT / h if h > MAX_HEIGHT else 1)
        img = img.resize((int(w * ratio), int(h * ratio)), Image.LANCZOS)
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


def main(source, output_dir, height):
    originals = os.path.join(output_dir, "原图")
    compressed = os.path.join(output_dir, "压缩后图片")
    os.makedirs(originals, exist_ok=True)
    os.makedirs(compressed, exist_ok=True)
    book = openpyxl.load_workbook(source)
    placed = 0
    for ws in book.worksheets:
        widths = {}
        for row in ws.iter_rows():
            for cell in row:
                link = cell.value
                if not (isinstance(link, str) and link.startswith(("http://", "https://"))):
                    continue
                response = requests.get(link, timeout=(5, 30))
                response.raise_for_status()
                kind = response.headers.get("Content-Type", "")
                ext = ".png" if "png" in kind else ".jpg"
                name = f"{cell.row}_{cell.column}_{ws.title.replace(' ', '_')}{ext}"
                original = os.path.join(originals, name)
                with open(original, "wb") as out:
                    out.write(response.content)
                target = os.path.join(compressed, name)
                compress(original, target)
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
                placed += 1
    base, ext = os.path.splitext(os.path.basename(source))
    book.save(os.path.join(output_dir, f"{base}_处理完成{ext}"))
    print(f"{placed} {peak_kb()}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
