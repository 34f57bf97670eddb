#!/usr/bin/env bash
# The README's pictures of the Windows program under Wine, taken by hand after `make windows`:
#   docs/windows-<W>x<H>-<scale>.png             veltrano.exe from the zip as it opens on a Wine
#   docs/windows-disclaimer-<W>x<H>-<scale>.png  virtual desktop of that size at that scale (the
#                                                prefix's LogPixels), and the disclaimer of a
#                                                first start; Wine draws the frames, icon included
#   docs/screenshot-windows.png                  the main window after a real run (the screenshot
#                                                tool against the tests' server): its run log
# For each desktop it prints where the window stands against the desktop's work area and how
# large Start is drawn, and fails when the window or the disclaimer leaves the work area.
#   scripts/windows-screenshots.sh [WxH@DPI ...]   (default: the desktops below)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
export VELTRANO_WINEPREFIX="${VELTRANO_WINEPREFIX:-$HOME/.cache/veltrano/wineprefix-screenshots}"
source scripts/wine-prefix.sh
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)"
ZIP="dist/Veltrano-${VERSION}-win64.zip"
[[ -f "$ZIP" ]] || { echo "windows-screenshots: $ZIP missing: make windows first" >&2; exit 1; }
cmake --build --preset windows --target veltrano-screenshot veltrano-window-rects >/dev/null
cmake --build --preset default --target veltrano-test-server-daemon >/dev/null
DESKTOPS=("$@")
((${#DESKTOPS[@]})) || DESKTOPS=(1366x768@96 1366x768@120 1366x768@144 1536x864@96 1536x864@120
    1536x864@144 1920x1080@96 1920x1080@120 1920x1080@144)

WORK="$(mktemp -d /tmp/veltrano-shots.XXXXXX)"
XVFB_PID=""
DAEMON_PID=""
cleanup() {
    [[ -n "$DAEMON_PID" ]] && kill "$DAEMON_PID" 2>/dev/null
    [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null
    wineserver -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
unzip -q "$ZIP" -d "$WORK"
APP="$(echo "$WORK"/Veltrano-*)"
RECTS="Z:$(readlink -f build/windows/tests/windows/veltrano-window-rects.exe | tr / '\\')"
wine_prefix_ready

# A display of the desktop's size.
display_of() { wine_display "$1" "$WORK"; } # WxH

# Every program of the prefix starts on one virtual desktop of this size (as winecfg's "emulate a
# virtual desktop" sets it).
wine_set_desktop() { # WxH
    "$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d shots /f >/dev/null
    "$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shots /t REG_SZ /d "$1" /f >/dev/null
}

# The lines of veltrano-window-rects.
rects() { "$WINE" "$RECTS" 2>/dev/null | tr -d '\r'; }

shoot() { # WxH DPI title out
    local size="$1" dpi="$2" title="$3" out="$4" lines=""
    wineserver -k 2>/dev/null || true
    wineserver -w
    display_of "$size"
    wine_set_dpi "$dpi"
    wine_set_desktop "$size"
    (cd "$APP" && "$WINE" ./veltrano.exe >/dev/null 2>&1 &)
    for _ in $(seq 1 60); do
        lines="$(rects)"
        grep -q "^window .* $title" <<<"$lines" && break
        sleep 0.5
    done
    sleep 2 # let it paint
    lines="$(rects)"
    RECTS_LINES="$lines" /usr/bin/python3 - "$DISPLAY" "$out" "$title" "$dpi" <<'EOF'
import os, sys
from PIL import ImageGrab
display, out, title, dpi = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
area, window = None, None
for line in os.environ["RECTS_LINES"].splitlines():
    words = line.split(" ", 5)
    if words[0] == "workarea":
        area = tuple(map(int, words[1:5]))
    elif words[0] == "window" and len(words) == 6 and title in words[5] and window is None:
        window = tuple(map(int, words[1:5]))
shot = ImageGrab.grab(xdisplay=display).convert("RGB")
# Start is the one thing drawn in its green (#4CAF50).
green = [(x, y) for y in range(0, shot.height, 2) for x in range(0, shot.width, 2)
         if shot.getpixel((x, y)) == (76, 175, 80)]
shot.quantize(colors=256, dither=0).save(out, optimize=True)
scale = dpi / 96
if area is None or window is None:
    print(f"  {out}: no window titled {title!r} found")
    sys.exit(1)
inside = (window[0] >= area[0] and window[1] >= area[1] and window[2] <= area[2]
          and window[3] <= area[3])
start = ""
if green:
    xs, ys = [p[0] for p in green], [p[1] for p in green]
    w, h = max(xs) - min(xs) + 2, max(ys) - min(ys) + 2
    start = (f"; Start {w}x{h} at {min(xs)},{min(ys)} ({w / scale:.0f}x{h / scale:.0f} at "
             f"{scale:.2f}x), {'within' if max(ys) < area[3] else 'BELOW'} the work area")
print(f"  {out}: {title} {window[2] - window[0]}x{window[3] - window[1]} at "
      f"{window[0]},{window[1]} in the work area {area[2] - area[0]}x{area[3] - area[1]}: "
      f"{'inside' if inside else 'NOT INSIDE'}{start}")
sys.exit(0 if inside else 1)
EOF
}

failed=0
for desktop in "${DESKTOPS[@]}"; do
    size="${desktop%@*}" dpi="${desktop#*@}"
    scale="$((dpi * 100 / 96))"
    echo '{"disclaimer_accepted": true}' >"$APP/disclaimer_config.json"
    shoot "$size" "$dpi" "Veltrano" "docs/windows-$size-$scale.png" || failed=1
    rm -f "$APP/disclaimer_config.json"
    shoot "$size" "$dpi" "免责声明" "docs/windows-disclaimer-$size-$scale.png" || failed=1
done

# The main window after a real run, from the zip's folder with the screenshot tool beside it
# (and the libraries the tool has beyond the program's); the pictures come from the tests'
# server, run on Linux.
wineserver -k 2>/dev/null || true
display_of 1280x1000
wine_set_dpi 96
"$WINE" reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1 || true
mkfifo "$WORK/daemon-in"
build/default/tests/windows/veltrano-test-server-daemon <"$WORK/daemon-in" >"$WORK/daemon-out" 2>&1 &
DAEMON_PID=$!
exec 4>"$WORK/daemon-in"
for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/daemon-out" 2>/dev/null && break; sleep 0.1; done
export VELTRANO_TEST_SERVER="http://127.0.0.1:$(sed -n 's/^PORT //p' "$WORK/daemon-out")"
PREFIX="$(readlink -f "${VELTRANO_WIN64_PREFIX:-$HOME/.cache/veltrano/win64}")"
cp build/windows/tools/screenshot/veltrano-screenshot.exe "$APP/"
cp -n "$PREFIX"/bin/*.dll "$APP/"
rm -f docs/screenshot-windows.png
out="Z:$(readlink -f docs | tr / '\\')\\screenshot-windows.png"
(cd "$APP" && "$WINE" ./veltrano-screenshot.exe "$out" >"$WORK/tool.log" 2>&1) || true
if [[ ! -f docs/screenshot-windows.png ]]; then
    echo "  the run picture failed; its log ends:"
    tail "$WORK/tool.log"
    exit 1
fi
/usr/bin/python3 - docs/screenshot-windows.png <<'EOF'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").quantize(colors=256, dither=0).save(sys.argv[1], optimize=True)
EOF
echo "  docs/screenshot-windows.png: the main window after a run"

# A run with failures and passed-over links, its finish dialog, and a run stopped with 停止.
wineserver -k 2>/dev/null || true
wineserver -w
display_of 1280x1100
out="Z:$(readlink -f docs | tr / '\\')"
(cd "$APP" && "$WINE" ./veltrano-screenshot.exe --trust "$out" windows- >"$WORK/tool.log" 2>&1) || true
for name in run-log finish-dialog stopped; do
    if [[ ! -f "docs/windows-$name.png" ]]; then
        echo "  docs/windows-$name.png failed; the tool's log ends:"
        tail "$WORK/tool.log"
        exit 1
    fi
    /usr/bin/python3 - "docs/windows-$name.png" <<'EOF'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").quantize(colors=256, dither=0).save(sys.argv[1], optimize=True)
EOF
    echo "  docs/windows-$name.png"
done
exit "$failed"

