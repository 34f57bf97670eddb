#!/usr/bin/env python3
"""Draws the program's two icons with Pillow: favicon.ico (window icon) and tutorial_btn.png.

Run with an interpreter that has Pillow (Debian: /usr/bin/python3, package python3-pil):
    /usr/bin/python3 icons/make_icons.py
Shapes are drawn at four times the size and scaled down, which gives smooth edges.
"""
from pathlib import Path

from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
SS = 4  # supersampling factor

GREEN = (67, 160, 71, 255)
WHITE = (255, 255, 255, 255)
BLUE = (41, 128, 185, 255)
DARK_BLUE = (31, 97, 141, 255)


def favicon(size: int = 256) -> Image.Image:
    """A green tile holding a white picture glyph: frame, sun and two hills."""
    s = size * SS
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, s - 1, s - 1], radius=s * 0.18, fill=GREEN)

    # The picture frame.
    left, top, right, bottom = s * 0.17, s * 0.22, s * 0.83, s * 0.78
    stroke = s * 0.055
    d.rounded_rectangle([left, top, right, bottom], radius=s * 0.06, outline=WHITE, width=int(stroke))
    # Sun.
    cx, cy, r = s * 0.62, s * 0.38, s * 0.065
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=WHITE)
    # Two hills, clipped to the inside of the frame.
    inner_bottom = bottom - stroke * 0.9
    d.polygon([(left + stroke * 0.9, inner_bottom), (s * 0.38, s * 0.45), (s * 0.58, inner_bottom)], fill=WHITE)
    d.polygon([(s * 0.47, inner_bottom), (s * 0.63, s * 0.54), (right - stroke * 0.9, inner_bottom)], fill=WHITE)
    return img.resize((size, size), Image.LANCZOS)


def tutorial(size: int = 128) -> Image.Image:
    """A blue disc holding a white open book."""
    s = size * SS
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse([0, 0, s - 1, s - 1], fill=BLUE)
    d.ellipse([s * 0.04, s * 0.04, s * 0.96, s * 0.96], fill=BLUE, outline=DARK_BLUE, width=int(s * 0.02))
    mid = s * 0.5
    top, bottom = s * 0.30, s * 0.70
    # Left and right pages, each a little lower at the spine.
    d.polygon([(s * 0.20, top), (mid - s * 0.025, top + s * 0.05), (mid - s * 0.025, bottom + s * 0.02),
               (s * 0.20, bottom - s * 0.03)], fill=WHITE)
    d.polygon([(s * 0.80, top), (mid + s * 0.025, top + s * 0.05), (mid + s * 0.025, bottom + s * 0.02),
               (s * 0.80, bottom - s * 0.03)], fill=WHITE)
    # Lines of text on the pages.
    line = int(s * 0.022)
    for i in range(3):
        y = top + s * (0.12 + 0.09 * i)
        d.line([(s * 0.26, y), (mid - s * 0.08, y + s * 0.03)], fill=BLUE, width=line)
        d.line([(mid + s * 0.08, y + s * 0.03), (s * 0.74, y)], fill=BLUE, width=line)
    return img.resize((size, size), Image.LANCZOS)


def main() -> None:
    favicon().save(HERE / "favicon.ico", sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
    tutorial().save(HERE / "tutorial_btn.png", optimize=True)


if __name__ == "__main__":
    main()
