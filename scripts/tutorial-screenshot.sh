#!/usr/bin/env bash
# docs/tutorial-page.png: the illustrated tutorial (使用说明.html, made by scripts/tutorial-page.py)
# as a browser shows it, photographed whole by headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 scripts/tutorial-page.py README.md "$WORK/使用说明.html"
# A tall window, then the empty bottom cut away: the page's own height.
chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$WORK/profile" \
    --window-size=1000,8000 --screenshot="$WORK/page.png" "file://$WORK/使用说明.html" >/dev/null 2>&1
/usr/bin/python3 - "$WORK/page.png" docs/tutorial-page.png <<'PY'
import sys
from PIL import Image
page = Image.open(sys.argv[1]).convert("RGB")
w, h = page.size
background = page.getpixel((w - 1, h - 1))
bottom = h
while bottom > 1 and all(page.getpixel((x, bottom - 1)) == background for x in range(0, w, 7)):
    bottom -= 1
if bottom == h:
    sys.exit(f"tutorial-screenshot: the page is taller than the window ({h} px)")
# A palette keeps the picture small; the page has few colours.
page.crop((0, 0, w, min(h, bottom + 24))).quantize(256).save(sys.argv[2], optimize=True)
print(f"tutorial-screenshot: {sys.argv[2]} {w}x{min(h, bottom + 24)}")
PY
