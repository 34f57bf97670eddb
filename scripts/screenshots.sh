#!/usr/bin/env bash
# The README's pictures of the window and the disclaimer on virtual screens (Xvfb) of the sizes
# and scales laptops commonly have: 1366x768 at 100 % and 150 %, 1920x1080 at 100 %, 125 % and
# 150 %; and the file dialog, opened in the folder used last. The scale is set as a desktop sets
# it, through Xft.dpi (96 per 100 %). No window manager runs, so the windows have no frame.
# Needs: xvfb, x11-xserver-utils, python3-pil.
#   scripts/screenshots.sh [build folder]    (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/default}"
TOOL="$BUILD/tools/screenshot/veltrano-screenshot"
[ -x "$TOOL" ] || { echo "build $TOOL first" >&2; exit 1; }

shoot() {  # <display> <size> <dpi> <args...>
  local display="$1" size="$2" dpi="$3"
  shift 3
  # -noreset: the resources set below must outlive the client that sets them.
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp -noreset &
  local server=$!
  trap 'kill $server 2>/dev/null || true' RETURN
  for _ in $(seq 50); do
    DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "Xft.dpi: $dpi" | DISPLAY=":$display" xrdb -nocpp -merge
  # The tool's own log (standard error) would bury what this script says.
  DISPLAY=":$display" "$TOOL" "$@" 2>"${TMPDIR:-/tmp}/veltrano-screenshots.log"
}

# A display number of its own, so that runs beside other X servers do not meet.
base=$((100 + $$ % 800))
shoot $base 1366x768 96 --on-screen docs/screen-1366x768-100.png
shoot $((base + 1)) 1366x768 144 --on-screen docs/screen-1366x768-150.png
shoot $((base + 2)) 1920x1080 96 --on-screen docs/screen-1920x1080-100.png
shoot $((base + 3)) 1920x1080 120 --on-screen docs/screen-1920x1080-125.png
shoot $((base + 4)) 1920x1080 144 --on-screen docs/screen-1920x1080-150.png
shoot $((base + 5)) 1920x1080 144 --disclaimer docs/disclaimer-1920x1080-150.png
shoot $((base + 6)) 1366x768 96 --file-dialog docs/file-dialog.png
# A run with failures and passed-over links, its finish dialog, and a run stopped with 停止.
shoot $((base + 7)) 1920x1080 96 --trust docs

# 256 colours are plenty for a window's flat colours and keep the pictures small (Debian's
# Pillow belongs to the system interpreter).
/usr/bin/python3 - docs/screen-1366x768-100.png docs/screen-1366x768-150.png \
  docs/screen-1920x1080-100.png docs/screen-1920x1080-125.png docs/screen-1920x1080-150.png \
  docs/disclaimer-1920x1080-150.png docs/file-dialog.png \
  docs/run-log.png docs/finish-dialog.png docs/stopped.png <<'PY'
import sys
from PIL import Image
for path in sys.argv[1:]:
    picture = Image.open(path).convert("RGB")
    picture.quantize(colors=256, method=Image.Quantize.FASTOCTREE,
                     dither=Image.Dither.NONE).save(path, optimize=True)
PY
