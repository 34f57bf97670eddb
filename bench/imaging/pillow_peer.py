"""Pillow doing what compress_image does to one picture: decode, Lanczos to the same truncated
size, the same encoder settings. Prints the milliseconds the work took (interpreter start-up and
imports excluded, as the C++ side excludes its own start-up) and the process's peak RSS in kB."""
import os
import sys
import time

from PIL import Image

MAX_WIDTH, MAX_HEIGHT, JPEG_QUALITY, PNG_COMPRESS_LEVEL = 1920, 2600, 70, 3


def compress(image_path, output_path):
    img = Image.open(image_path)
    w, h = img.size
    if w > MAX_WIDTH or h > MAX_HEIGHT:
        ratio = min(MAX_WIDTH / w if w > MAX_WIDTH else 1, MAX_HEIGHT / h if h > MAX_HEIGHT else 1)
        img = img.resize((int(w * ratio), int(h * ratio)), Image.LANCZOS)
    fmt = (img.format or os.path.splitext(image_path)[1][1:]).upper()
    if fmt in ("JPG", "JPEG"):
        img.save(output_path, "JPEG", quality=JPEG_QUALITY, optimize=True)
    elif fmt == "PNG":
        img.save(output_path, "PNG", compress_level=PNG_COMPRESS_LEVEL, optimize=True)
    elif fmt == "WEBP":
        if img.mode in ("RGBA", "LA") or (img.mode == "P" and "transparency" in img.info):
            img = img.convert("RGBA")
            background = Image.new("RGB", img.size, (255, 255, 255))
            background.paste(img, mask=img.split()[-1])
            img = background
        else:
            img = img.convert("RGB")
        img.save(output_path, "JPEG", quality=JPEG_QUALITY, optimize=True)
    else:
        img.save(output_path, fmt)


def peak_kb():
    # VmHWM: this process image's peak resident set.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


if __name__ == "__main__":
    elapsed = 0.0
    if len(sys.argv) > 2:  # without arguments: start-up only, the baseline
        start = time.perf_counter()
        compress(sys.argv[1], sys.argv[2])
        elapsed = (time.perf_counter() - start) * 1000
    print(f"{elapsed:.3f} {peak_kb()}")
