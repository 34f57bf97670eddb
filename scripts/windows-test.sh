#!/usr/bin/env bash
# `make windows-test`: the Windows build under Wine, from a folder whose path holds Chinese
# characters and a blank:
#   1. the cross-built test programs (core, xlsx, net, fetch, imaging, processing: the pass); the
#      loopback server runs as a Linux process beside them (tests/windows/test_server_daemon);
#   2. the QtTest programs, with Qt's offscreen platform;
#   3. the unzipped dist folder end to end: veltrano-cli.exe on a demo workbook against loopback
#      picture servers running on Linux, one HTTPS link trusted through the Windows store for that
#      run only, the results read back with openpyxl (tests/windows/windows_cli_run.cpp);
#   4. veltrano.exe from the unzipped folder under Xvfb: the main window comes up, is
#      photographed into build/windows/screenshot-windows.png, and its icon is favicon.ico;
#   5. veltrano-cli.exe in a console at code page 936: the page is the same after each way the
#      program ends, and its Chinese text reads right (tests/windows/console_check.cpp);
#   6. the zip's entries: every name beyond ASCII carries the UTF-8 name flag.
# Needs the cross-built libraries (scripts/build-windows-deps.sh); `make windows` runs first.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
started=$SECONDS
bash scripts/install-deps.sh windows

PREFIX="$(readlink -f "${VELTRANO_WIN64_PREFIX:-$HOME/.cache/veltrano/win64}")"
source scripts/wine-prefix.sh
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)"
NAME="Veltrano-${VERSION}-win64"

# The Linux side: the reference veltrano-cli and the driver of step 3.
cmake --preset default >/dev/null
cmake --build --preset default -j"${VELTRANO_JOBS:-6}" --target veltrano-cli veltrano-windows-cli-run \
    veltrano-test-server-daemon
cmake --build --preset windows -j"${VELTRANO_JOBS:-6}"

RUN_BASE="$(mktemp -d /tmp/veltrano-wintest.XXXXXX)"
RUN="$RUN_BASE/视窗 测试"
mkdir -p "$RUN/tests" "$RUN/临时 文件"
XVFB_PID=""
DAEMON_PID=""
SILENT_PID=""
cleanup() {
    if [[ -n "$DAEMON_PID" ]]; then kill "$DAEMON_PID" 2>/dev/null || true; fi
    if [[ -n "$SILENT_PID" ]]; then kill "$SILENT_PID" 2>/dev/null || true; fi
    "$WINE" reg delete 'HKCU\Environment' /v QT_QPA_PLATFORM /f >/dev/null 2>&1 || true
    for var in TEMP TMP; do # the prefix's own temporary folder again
        "$WINE" reg add 'HKCU\Environment' /v "$var" /t REG_EXPAND_SZ /d '%USERPROFILE%\Temp' /f >/dev/null 2>&1 || true
    done
    [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null || true
    # Ends the Wine processes of this prefix only (the programs this script started).
    wineserver -k 2>/dev/null || true
    if [[ -n "${VELTRANO_KEEP_RUN:-}" ]]; then echo "windows-test: run folder kept: $RUN"; else rm -rf "$RUN_BASE"; fi
}
trap cleanup EXIT

winpath() { # a Linux path as Wine's drive Z: names it
    local p
    p="$(readlink -f "$1")"
    echo "Z:${p//\//\\}"
}

wine_prefix_ready
# Internet Options as an office PC may have them: no automatic detection of a proxy script, which
# would ask DHCP and DNS beyond loopback at each run's start. The proxy tests set their own.
"$WINE" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
    /v DefaultConnectionSettings /t REG_BINARY /d 460000000100000001000000000000000000000000000000 /f >/dev/null
for var in TEMP TMP; do
    "$WINE" reg add 'HKCU\Environment' /v "$var" /t REG_SZ /d "$(winpath "$RUN/临时 文件")" /f >/dev/null
done

failed=()
step() { echo; echo "== $*"; }

# Wine creates its windows on an X display, also the hidden ones behind Qt's offscreen platform.
wine_display 1280x1000 "$RUN_BASE" || { echo "windows-test: Xvfb did not start" >&2; exit 1; }
display="$DISPLAY"

# --- 1 and 2: test programs, beside the DLLs they need -------------------------------------
step "1. cross-built test programs"
RUNTIME=(/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll
    /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll)
cp "$PREFIX"/bin/*.dll "${RUNTIME[@]}" "$RUN/tests/"
# The tests encode AVIF fixtures: a libheif with an AV1 encoder, for the tests only.
if [[ -d "$PREFIX/tests/bin" ]]; then cp "$PREFIX"/tests/bin/*.dll "$RUN/tests/"; fi
mkdir -p "$RUN/tests/platforms"
cp "$PREFIX"/plugins/platforms/qoffscreen.dll "$RUN/tests/platforms/"
# Qt's own translations folder, for the tests that look there, is Debian's.
printf '[Paths]\nTranslations = %s\n' "$(winpath /usr/share/qt5/translations | tr '\\' /)" >"$RUN/tests/qt.conf"
# Wine hands a Windows program no variable whose name starts with QT_ from the Linux side, so the
# platform goes into the prefix's environment, where child processes of the tests find it too.
"$WINE" reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /t REG_SZ /d offscreen /f >/dev/null

# The loopback server of the net and fetch tests runs on Linux beside them (its TLS is OpenSSL);
# the Windows programs reach it through VELTRANO_TEST_SERVER.
mkfifo "$RUN_BASE/daemon-in"
build/default/tests/windows/veltrano-test-server-daemon <"$RUN_BASE/daemon-in" >"$RUN_BASE/daemon-out" 2>&1 &
DAEMON_PID=$!
exec 4>"$RUN_BASE/daemon-in" # held open until the script ends; the daemon stops when it closes
for _ in $(seq 1 100); do grep -q '^PORT ' "$RUN_BASE/daemon-out" 2>/dev/null && break; sleep 0.1; done
export VELTRANO_TEST_SERVER="http://127.0.0.1:$(sed -n 's/^PORT //p' "$RUN_BASE/daemon-out")"

# Tests that read a result back with openpyxl or excelize (a Python module and a Node package of
# the Linux side) are left out of the Windows programs (step 3 does that read-back on Linux). They
# are found in the sources, so a new one needs no list kept here.
openpyxl_tests() { # test source folder -> gtest patterns, ':'-separated
    /usr/bin/python3 - "$1" <<'EOF'
import pathlib, re, sys
header = re.compile(r"^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
function = re.compile(r"(\w+)\s*\([^;{}()]*\)\s*(?:const\s*)?\{")
found = []
for source in sorted(pathlib.Path(sys.argv[1]).glob("*.cpp")):
    text = source.read_text(encoding="utf-8")
    marks = list(header.finditer(text))
    bodies = [(m, text[m.end():marks[i + 1].start() if i + 1 < len(marks) else len(text)])
              for i, m in enumerate(marks)]
    outside = text[:marks[0].start()] if marks else text
    # Helpers outside the tests that read back through those readers count as such reads too.
    readers = ("openpyxl_dump", "excelize_pictures")
    names = set(readers)
    for call in re.finditer(r"\b(?:" + "|".join(readers) + r")\(", outside):
        heads = list(function.finditer(outside, 0, call.start()))
        if heads:
            names.add(heads[-1].group(1))
    for m, body in bodies:
        if any(re.search(r"\b" + n + r"\(", body) for n in names):
            found.append(f"*{m.group(1)}.{m.group(2)}*")
print(":".join(found))
EOF
}
declare -A FILTERS=(
    [xlsx_tests]="-$(openpyxl_tests tests/xlsx)"
    [processing_tests]="-$(openpyxl_tests tests/processing)"
    # LeavesNoFileOpen counts open descriptors through /proc/self/fd, which Windows has not.
    [imaging_tests]="-ImagingCompress.LeavesNoFileOpen"
    # Wine's Schannel checks no certificate chain, so "untrusted is refused" cannot show here;
    # curl 7.88's Schannel, given a CA of its own, matches no IP address in a certificate, so
    # the extra-CA cases against https://127.0.0.1 fail here too.
    [net_tests]="-NetClient.HttpsTrustsOnlyTheGivenExtraCertificate"
    [fetch_tests]="-FetchProbe.FailuresGiveFalseAndTheirErrorLine:FetchDownload.FaultsEndInTheGeneralHandlerWithTheirText"
)
# A GoogleTest program's failed tests run once more on their own: under Wine a test that talks to
# the loopback servers now and then fails once and passes again (seen with the system-proxy tests
# on a loaded machine). Such a pass is said out loud, never hidden; a second failure fails.
retry_failed() { # name exe first-log
    local name="$1" exe="$2" log="$1.retry.log" failed_tests
    failed_tests=$(grep -aoE '^\[  FAILED  \] [A-Za-z0-9_/.]+ \(' "$3" | sed -E 's/^\[  FAILED  \] //; s/ \($//' |
                   sort -u | paste -sd: -)
    [[ -n "$failed_tests" ]] || return 1
    if (cd "$RUN/tests" && timeout 600 "$WINE" "./$(basename "$exe")" --gtest_filter="$failed_tests" \
            >"$RUN/$log" 2>&1); then
        echo "  passed  $name on a second run of the tests that failed once: $failed_tests"
        return 0
    fi
    return 1
}
run_test() { # name exe [args...]
    local name="$1" exe="$2"
    shift 2
    cp "$exe" "$RUN/tests/"
    local log="$RUN/$name.log" t0=$SECONDS
    # QtTest writes its report to a file here: under Wine its standard output stays empty.
    [[ "$name" == app_* ]] && set -- "$@" -o "$name.txt,txt"
    if (cd "$RUN/tests" && QTEST_FUNCTION_TIMEOUT=60000 timeout 600 "$WINE" "./$(basename "$exe")" "$@" >"$log" 2>&1); then
        [[ -f "$RUN/tests/$name.txt" ]] && cat "$RUN/tests/$name.txt" >>"$log"
        echo "  passed  $name ($((SECONDS - t0)) s): $(grep -aE '^\[  PASSED  \]|^Totals:' "$log" | tail -1)"
    elif [[ "$name" != app_* ]] && retry_failed "$name" "$exe" "$log"; then
        :
    else
        [[ -f "$RUN/tests/$name.txt" ]] && cat "$RUN/tests/$name.txt" >>"$log"
        echo "  FAILED  $name ($((SECONDS - t0)) s)"
        { grep -aE '^\[  FAILED  \]|^FAIL!|Loc:' "$log" || tail -5 "$log"; } | head -20 | sed 's/^/          /'
        failed+=("$name")
    fi
}
for t in core xlsx net fetch imaging processing; do
    exe="build/windows/tests/$t/${t}_tests.exe"
    [[ -f "$exe" ]] || { echo "  missing $exe"; failed+=("${t}_tests"); continue; }
    filter="${FILTERS[${t}_tests]:-}"
    run_test "${t}_tests" "$exe" ${filter:+"--gtest_filter=$filter"}
done

step "2. QtTest programs (offscreen)"
for exe in build/windows/tests/app/app_*_tests.exe; do
    [[ -f "$exe" ]] || { echo "  no QtTest programs built"; failed+=(qttest); break; }
    run_test "$(basename "$exe" .exe)" "$exe"
done

"$WINE" reg delete 'HKCU\Environment' /v QT_QPA_PLATFORM /f >/dev/null

# --- 3: the dist folder end to end ---------------------------------------------------------
step "3. veltrano-cli.exe from the unzipped dist folder"
unzip -q "dist/$NAME.zip" -d "$RUN"
DIST="$RUN/$NAME"
if ! build/default/tests/windows/veltrano-windows-cli-run "$RUN/命令行 运行" build/default/bin/veltrano-cli \
    "$WINE" "$DIST/veltrano-cli.exe" build/windows/tests/windows/veltrano-trust-cert.exe; then
    failed+=(cli-end-to-end)
fi

# --- 4: the window -------------------------------------------------------------------------
step "4. veltrano.exe under Xvfb"
# Step 3 left the acceptance record beside the programs, so the window opens without the dialog.
[[ -f "$DIST/disclaimer_config.json" ]] || echo '{"disclaimer_accepted": true}' >"$DIST/disclaimer_config.json"
(cd "$DIST" && DISPLAY="$display" "$WINE" ./veltrano.exe >"$RUN/gui.log" 2>&1 &)
window=""
for _ in $(seq 1 60); do
    window="$(DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -a 'Veltrano\|图片' | grep -av 'has no name' | head -1 || true)"
    [[ -n "$window" ]] && break
    sleep 0.5
done
if [[ -z "$window" ]]; then
    echo "  FAILED  the main window did not come up"
    failed+=(gui)
else
    sleep 3 # let it paint
    id="$(awk '{print $1}' <<<"$window")"
    geometry="$(DISPLAY="$display" xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}')"
    /usr/bin/python3 - "$display" "$geometry" "$ROOT/build/windows/screenshot-windows.png" <<'EOF'
import sys
from PIL import ImageGrab
display, geometry, out = sys.argv[1], sys.argv[2].split(), sys.argv[3]
x, y, w, h = map(int, geometry)
ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display).save(out, optimize=True)
EOF
    echo "  passed  main window up (${geometry// /,}); screenshot in build/windows/screenshot-windows.png"
    # The title and task bar icon: Wine hands the window's icon to X as _NET_WM_ICON. It is
    # icons/favicon.ico only when Qt could read that file (its ico plugin, from the zip);
    # otherwise it is Windows' generic program icon.
    icon="$(DISPLAY="$display" xprop -id "$id" -notype 32c _NET_WM_ICON)"
    if ICON="$icon" /usr/bin/python3 - "$DIST/icons/favicon.ico" <<'EOF'; then
import os, sys
from PIL import Image
values = [int(v) for v in os.environ["ICON"].partition("=")[2].replace(",", " ").split()]
icons, at = {}, 0
while at + 2 <= len(values):
    w, h = values[at], values[at + 1]
    icons[(w, h)] = values[at + 2:at + 2 + w * h]
    at += 2 + w * h
if not icons:
    sys.exit("  the window has no icon")
size = max(icons, key=lambda s: s[0] * s[1])
favicon = Image.open(sys.argv[1])
favicon.size = size  # the .ico's own picture of that size, where it has one
want = favicon.convert("RGBA").resize(size).getdata()
diff = sum(abs(((argb >> shift) & 255) - px[i]) for argb, px in zip(icons[size], want)
           for i, shift in enumerate((16, 8, 0, 24))) / (4 * size[0] * size[1])
print(f"  window icon {size[0]}x{size[1]}, mean difference from favicon.ico {diff:.1f}")
sys.exit(0 if diff < 24 else 1)
EOF
        echo "  passed  the window's icon is icons/favicon.ico"
    else
        echo "  FAILED  the window's icon is not icons/favicon.ico"
        failed+=(window-icon)
    fi
fi

# --- 5: the console's code page ----------------------------------------------------------
step "5. veltrano-cli.exe in a console at code page 936"
# A server that accepts and never answers keeps a run going until Ctrl+C.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$RUN_BASE/silent-port" &
SILENT_PID=$!
for _ in $(seq 1 100); do [[ -s "$RUN_BASE/silent-port" ]] && break; sleep 0.1; done
/usr/bin/python3 -c '
import os, sys
from openpyxl import Workbook
os.makedirs(sys.argv[1], exist_ok=True)
book = Workbook()
book.active["A1"] = f"http://127.0.0.1:{sys.argv[2]}/图片.jpg"
book.save(os.path.join(sys.argv[1], "等待.xlsx"))
open(os.path.join(sys.argv[1], "损坏.xlsx"), "wb").write(b"PK\x03\x04 not a workbook")
' "$RUN/控制台" "$(head -1 "$RUN_BASE/silent-port")"
cp build/windows/tests/windows/veltrano-console-check.exe "$RUN/"
if (cd "$DIST" && DISPLAY="$display" timeout 300 "$WINE" "$(winpath "$RUN/veltrano-console-check.exe")" \
    ./veltrano-cli.exe "$(winpath "$RUN/控制台/损坏.xlsx")" "$(winpath "$RUN/控制台/等待.xlsx")" \
    >"$RUN/console.log" 2>&1); then
    sed 's/^/  /' "$RUN/console.log"
else
    sed 's/^/  /' "$RUN/console.log" | tr -d '\r'
    failed+=(console)
fi

# --- 6: the zip's names ---------------------------------------------------------------------
step "6. the zip's entry names"
if ! /usr/bin/python3 scripts/zip-name-flags.py "dist/$NAME.zip"; then
    failed+=(zip-names)
fi

echo
if ((${#failed[@]})); then
    echo "windows-test: FAILED (${failed[*]}) after $((SECONDS - started)) s"
    exit 1
fi
echo "windows-test: all passed in $((SECONDS - started)) s"
