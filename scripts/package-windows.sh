#!/usr/bin/env bash
# `make windows`: cross-builds the two programs for 64-bit Windows and packs the portable folder
# dist/Veltrano-<version>-win64.zip: the programs, icons/, the Qt plugins they use, the Chinese Qt
# translation, the users' instructions (使用说明.txt, and 使用说明.html with the window's pictures,
# which the tutorial dialog opens) and exactly the DLLs they load. The libraries come from
# scripts/build-windows-deps.sh.
#
# The DLL set is the closure of the imports (x86_64-w64-mingw32-objdump -p) of the programs and
# plugins: every DLL they name is either shipped (found among the cross-built libraries or the
# compiler's runtime) or one of Windows' own; anything else stops the build. Nothing is shipped
# that nothing imports. The closure is written to build/windows/import-closure.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

PREFIX_LINK="${VELTRANO_WIN64_PREFIX:-$HOME/.cache/veltrano/win64}"
if [[ ! -d "$PREFIX_LINK/bin" ]]; then
    echo "package-windows: no cross-built libraries at $PREFIX_LINK; run scripts/build-windows-deps.sh first" >&2
    exit 1
fi
PREFIX="$(readlink -f "$PREFIX_LINK")"
bash scripts/install-deps.sh windows
OBJDUMP=x86_64-w64-mingw32-objdump
STRIP=x86_64-w64-mingw32-strip
BUILD=build/windows

cmake --preset windows >/dev/null
cmake --build --preset windows -j"${VELTRANO_JOBS:-6}" --target veltrano veltrano-cli

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
NAME="Veltrano-${VERSION}-win64"
STAGE="dist/$NAME"
rm -rf "$STAGE" "dist/$NAME.zip"
mkdir -p "$STAGE/icons" "$STAGE/platforms" "$STAGE/imageformats" "$STAGE/translations"

cp "$BUILD/bin/veltrano.exe" "$BUILD/bin/veltrano-cli.exe" "$STAGE/"
cp icons/favicon.ico icons/tutorial_btn.png "$STAGE/icons/"
# The users' instructions are the README's first section: UTF-8 with a byte-order mark and CR LF
# line ends, as Notepad reads them on every Windows.
{
    printf '\xEF\xBB\xBF'
    sed -n '/^<!-- users-begin -->$/,/^<!-- users-end -->$/{/^<!--/d; /^ *!\[/d; s/^#* *//; s/$/\r/; p}' README.md
} >"$STAGE/使用说明.txt"
# The same section as a page with the window's pictures, which the tutorial dialog opens.
/usr/bin/python3 scripts/tutorial-page.py README.md "$STAGE/使用说明.html"
QT_PLUGINS="$PREFIX/plugins"
cp "$QT_PLUGINS/platforms/qwindows.dll" "$STAGE/platforms/"
# Qt reads .ico files (the window's icon) only through its ico plugin, and JPEG pictures carried
# inside SVG files through its jpeg plugin.
cp "$QT_PLUGINS/imageformats/qico.dll" "$QT_PLUGINS/imageformats/qjpeg.dll" "$STAGE/imageformats/"
# The Vista style is Qt's native look on Windows; Qt loads it from styles/ when it is there.
if [[ -f "$QT_PLUGINS/styles/qwindowsvistastyle.dll" ]]; then
    mkdir -p "$STAGE/styles"
    cp "$QT_PLUGINS/styles/qwindowsvistastyle.dll" "$STAGE/styles/"
fi
# Qt looks for plugins beside the program only. Without this file it also tries the folder it
# was built in, a path like \root\.cache\veltrano\...\plugins on the user's current drive,
# where anyone may create folders (and where, under Wine, the build's own plugins lie).
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\n' >"$STAGE/qt.conf"
QM=/usr/share/qt5/translations/qtbase_zh_CN.qm
if [[ ! -f "$QM" ]]; then
    echo "package-windows: $QM missing (Debian package qttranslations5-l10n)" >&2
    exit 1
fi
cp "$QM" "$STAGE/translations/"

# Where shipped DLLs come from: the cross-built libraries, then the compiler's runtime.
SEARCH=("$PREFIX/bin" "$PREFIX/lib" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
# Windows' own DLLs (lower case): present on every supported Windows, never shipped.
SYSTEM_DLLS=" advapi32.dll authz.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d2d1.dll d3d9.dll
 d3d11.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll iphlpapi.dll kernel32.dll
 mpr.dll msimg32.dll msvcrt.dll ncrypt.dll netapi32.dll normaliz.dll ntdll.dll ole32.dll oleaut32.dll
 opengl32.dll rpcrt4.dll secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll
 userenv.dll usp10.dll uxtheme.dll version.dll winmm.dll winspool.drv wldap32.dll ws2_32.dll
 wtsapi32.dll winhttp.dll "
SYSTEM_DLLS=" $(echo $SYSTEM_DLLS) " # one blank between names

lower() { tr '[:upper:]' '[:lower:]' <<<"$1"; }
imports() { "$OBJDUMP" -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
find_dll() {
    local dir
    for dir in "${SEARCH[@]}"; do
        # Names in import tables are case-insensitive; files keep their own case.
        local hit
        hit="$(find "$dir" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)"
        if [[ -n "$hit" ]]; then
            echo "$hit"
            return 0
        fi
    done
    return 1
}

REPORT="$BUILD/import-closure.txt"
: >"$REPORT"
declare -A SEEN=()
QUEUE=("$STAGE/veltrano.exe" "$STAGE/veltrano-cli.exe" "$STAGE"/platforms/*.dll "$STAGE"/imageformats/*.dll)
[[ -d "$STAGE/styles" ]] && QUEUE+=("$STAGE"/styles/*.dll)
missing=0
while ((${#QUEUE[@]})); do
    module="${QUEUE[0]}"
    QUEUE=("${QUEUE[@]:1}")
    for dll in $(imports "$module"); do
        key="$(lower "$dll")"
        echo "${module#"$STAGE/"} -> $dll" >>"$REPORT"
        [[ -n "${SEEN[$key]:-}" ]] && continue
        SEEN[$key]=1
        if [[ "$SYSTEM_DLLS" == *" $key "* || "$key" == api-ms-win-* ]]; then
            continue
        fi
        if found="$(find_dll "$dll")"; then
            cp "$found" "$STAGE/"
            QUEUE+=("$STAGE/$(basename "$found")")
        else
            echo "package-windows: $module imports $dll, which is neither shipped nor Windows' own" >&2
            missing=1
        fi
    done
done
((missing == 0)) || exit 1

# Every DLL in the folder is imported by something in it (the closure above copies nothing else).
for dll in "$STAGE"/*.dll; do
    key="$(lower "$(basename "$dll")")"
    if [[ -z "${SEEN[$key]:-}" ]]; then
        echo "package-windows: $(basename "$dll") is shipped but nothing imports it" >&2
        exit 1
    fi
done

"$STRIP" --strip-unneeded "$STAGE"/*.exe "$STAGE"/*.dll "$STAGE"/platforms/*.dll "$STAGE"/imageformats/*.dll
[[ -d "$STAGE/styles" ]] && "$STRIP" --strip-unneeded "$STAGE"/styles/*.dll

# File names as UTF-8, flagged so in every entry (使用说明.txt).
/usr/bin/python3 scripts/zip-folder.py "dist/$NAME.zip" "$STAGE"
shipped="$(find "$STAGE" -maxdepth 1 -name '*.dll' | wc -l)"
system=""
for key in "${!SEEN[@]}"; do
    if [[ "$SYSTEM_DLLS" == *" $key "* || "$key" == api-ms-win-* ]]; then system+="$key "; fi
done
system="$(tr ' ' '\n' <<<"$system" | sort | tr '\n' ' ')"
echo "package-windows: dist/$NAME.zip, $(du -k "dist/$NAME.zip" | cut -f1) KiB ($shipped DLLs shipped; from Windows: $system)"
