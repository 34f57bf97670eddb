# The Wine prefix the Windows programs run in under test (sourced by scripts/windows-test.sh and
# scripts/windows-screenshots.sh): a prefix of our own with a Chinese Windows desktop's fonts
# stood in, at 96 DPI (100 %).
WINE=/usr/lib/wine/wine64
export WINEPREFIX="${VELTRANO_WINEPREFIX:-$HOME/.cache/veltrano/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The DPI that Windows' display setting sets (96 per 100 %), read by programs as they start.
wine_set_dpi() {
    "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
    "$WINE" reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
}

# An X display of the given size for Wine's windows, in place of the one this started before.
# Xvfb picks a free display number itself and writes it to a file in the folder given. Sets
# XVFB_PID and DISPLAY; fails when Xvfb did not start.
wine_display() { # WxH folder
    [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
    rm -f "$2/display"
    Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp 3>"$2/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 100); do [[ -s "$2/display" ]] && break; sleep 0.1; done
    export DISPLAY=":$(tr -d '[:space:]' <"$2/display")"
    [[ "$DISPLAY" != ":" ]]
}

wine_prefix_ready() {
    # Its first start takes a few seconds. It is made in a folder beside it and moved into place
    # only once the boot's server has ended (the server writes the registry files as it exits),
    # so a prefix with system.reg is a whole one, also after an interrupted boot.
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "wine: creating the Wine prefix $WINEPREFIX"
        local fresh="$WINEPREFIX.new.$$"
        rm -rf "$fresh"
        mkdir -p "$(dirname "$WINEPREFIX")"
        WINEPREFIX="$fresh" "$WINE" wineboot -i >/dev/null 2>&1
        WINEPREFIX="$fresh" wineserver -w
        [[ -f "$WINEPREFIX/system.reg" ]] || rm -rf "$WINEPREFIX" # what an interrupted boot left
        mv -T "$fresh" "$WINEPREFIX" 2>/dev/null || rm -rf "$fresh" # another run got there first
    fi
    # Keeps the server and its background programs between programs (the caller ends it). A
    # server this prefix has already (another run's) serves as well, so its refusal is no failure.
    wineserver -p 2>/dev/null || true
    # A Chinese Windows desktop's fonts. Wine brings none of them (nor, without fonts-wine,
    # Tahoma, its own dialog font); GDI then picks a serif face with outsized line metrics, and
    # every line edit of the window grows to three lines. Wine maps a family it lacks to an
    # installed one through its Replacements key. On a Chinese Windows the desktop's UI font (the
    # family a program gets by default) holds Chinese, so the dialog and UI fonts map to Noto Sans
    # CJK SC, as do Windows' Chinese fonts that Qt falls back to.
    local face
    for face in "Tahoma" "Microsoft Sans Serif" "Segoe UI" "Microsoft YaHei" "Microsoft YaHei UI" \
        "SimSun" "NSimSun" "SimHei" "MS Song"; do
        "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d "Noto Sans CJK SC" /f >/dev/null
    done
    # Qt on Windows falls back to Segoe UI Emoji for the run log's ✅ ❌ ⛔ (Windows 8 and later
    # have it); Symbola, an outline font, stands in for it (Wine draws no colour bitmap font: Noto
    # Color Emoji in its place crashes the program).
    "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "Segoe UI Emoji" /t REG_SZ /d "Symbola" /f >/dev/null
    wine_set_dpi 96
}
