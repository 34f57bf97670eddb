#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build with Debian's mingw-w64, from Debian bookworm's
# own source packages (the versions the Linux build links), into a cache outside the work tree:
#
#   ~/.cache/veltrano/win64-<hash of the recipes>   headers in include/, import libraries in lib/,
#                                                   DLLs in bin/, lib/pkgconfig, lib/cmake, Qt too
#   ~/.cache/veltrano/win64                         symlink to the current one; .complete in a
#                                                   prefix marks every library built
#
# Each library is built once; a run with a current cache only checks its stamps. One line per
# library says how long it took. The recipes are scripts/windows/recipes/NN-name.sh, run in order.
#
#   scripts/build-windows-deps.sh                 build what is missing
#   scripts/build-windows-deps.sh --print-prefix  print the prefix for the current recipes (and
#                                                 nothing else: no packages, no build)
#   scripts/build-windows-deps.sh --only a,b      build just these recipes (and nothing else)
#
# VELTRANO_CACHE (default ~/.cache/veltrano) moves the whole cache; VELTRANO_JOBS (default 8)
# caps the parallel jobs of each build.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WINDIR="$HERE/windows"
CACHE="${VELTRANO_CACHE:-$HOME/.cache/veltrano}"
JOBS="${VELTRANO_JOBS:-8}"

recipes() { ls "$WINDIR"/recipes/[0-9]*.sh | sort; }
recipe_name() { local b; b="$(basename "$1" .sh)"; echo "${b#*-}"; }

# The prefix is named after everything that decides its content: this script, the recipes,
# their patches and templates.
recipe_hash() {
    (cd "$HERE" && find build-windows-deps.sh windows -type f -print0 | sort -z |
        xargs -0 sha256sum) | sha256sum | cut -c1-12
}

# VELTRANO_PREFIX_TAG pins the prefix name while recipes are being worked on.
PREFIX="$CACHE/win64-${VELTRANO_PREFIX_TAG:-$(recipe_hash)}"
ONLY=""
case "${1:-}" in
    --print-prefix) echo "$PREFIX"; exit 0 ;;
    --only) ONLY=",${2:?--only needs a list of recipe names},"; shift 2 ;;
    "") ;;
    *) echo "usage: $0 [--print-prefix | --only name,name]" >&2; exit 2 ;;
esac

STAMPS="$PREFIX/.stamps"
wanted() { [ -z "$ONLY" ] || [[ "$ONLY" == *",$1,"* ]]; }

all_current() {
    local r
    for r in $(recipes); do
        wanted "$(recipe_name "$r")" || continue
        [ -f "$STAMPS/$(recipe_name "$r")" ] || return 1
    done
}

# $PREFIX/.complete marks a prefix in which every recipe is built.
if all_current; then
    [ -n "$ONLY" ] || touch "$PREFIX/.complete"
    ln -sfn "$(basename "$PREFIX")" "$CACHE/win64"
    echo "windows deps: current at $PREFIX"
    exit 0
fi

# --- Debian packages -----------------------------------------------------------------------------

PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    dpkg-dev xz-utils patch
    cmake meson ninja-build pkg-config nasm python3 python3-packaging
    autoconf automake autopoint libtool make perl gettext libglib2.0-dev-bin
    wine wine64
)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Sources from the release the Linux build installs from (with its point and security updates),
# in a sources file of our own.
SRC_LIST=/etc/apt/sources.list.d/veltrano-debian-src.sources
need_update=0
if ! cmp -s "$WINDIR/debian-src.sources" "$SRC_LIST"; then
    $SUDO install -m 0644 "$WINDIR/debian-src.sources" "$SRC_LIST"
    need_update=1
fi
[ ${#missing[@]} -gt 0 ] && need_update=1
if [ "$need_update" -eq 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "windows deps: installing ${missing[*]}" >&2
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- the build -----------------------------------------------------------------------------------

SRC="$CACHE/src"
BUILD="$CACHE/build"
LOGS="$CACHE/logs"
mkdir -p "$PREFIX"/{bin,include,lib/pkgconfig,share} "$STAMPS" "$SRC" "$BUILD" "$LOGS"
# A complete prefix stays current until the new one is complete too; without one, the link
# follows this build from its start, so the first libraries can be used while the rest build.
[ -f "$CACHE/win64/.complete" ] || ln -sfn "$(basename "$PREFIX")" "$CACHE/win64"

HOST=x86_64-w64-mingw32
# Builds that call the unsuffixed compiler names (Qt's CROSS_COMPILE, some configure scripts) get
# the posix-thread variant too: one C++ runtime for every DLL.
mkdir -p "$PREFIX/native/bin"
for tool in gcc g++ c++ cpp; do
    ln -sfn "/usr/bin/$HOST-$tool-posix" "$PREFIX/native/bin/$HOST-$tool"
done
ln -sfn "/usr/bin/$HOST-gcc-posix" "$PREFIX/native/bin/$HOST-cc"
export PATH="$PREFIX/native/bin:$PATH"
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$PREFIX/share/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix"
export AR="$HOST-ar" RANLIB="$HOST-ranlib" STRIP="$HOST-strip" WINDRES="$HOST-windres"
export RC="$HOST-windres" NM="$HOST-nm" DLLTOOL="$HOST-dlltool" OBJDUMP="$HOST-objdump"
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
export PREFIX HOST JOBS SRC BUILD WINDIR

sed "s|@PREFIX@|$PREFIX|g" "$WINDIR/meson-cross.ini.in" >"$PREFIX/share/meson-cross.ini"
sed "s|@PREFIX@|$PREFIX|g" "$WINDIR/toolchain.cmake.in" >"$PREFIX/share/toolchain.cmake"
MESON_CROSS="$PREFIX/share/meson-cross.ini"
CMAKE_TOOLCHAIN="$PREFIX/share/toolchain.cmake"
export MESON_CROSS CMAKE_TOOLCHAIN

total_start=$(date +%s)
for r in $(recipes); do
    name="$(recipe_name "$r")"
    wanted "$name" || continue
    [ -f "$STAMPS/$name" ] && continue
    log="$LOGS/$name.log"
    start=$(date +%s)
    # A shell of its own, so that errexit holds inside the recipe.
    if ! bash -euo pipefail -c 'source "$1"; source "$2"; build' recipe "$WINDIR/common.sh" "$r" \
        >"$log" 2>&1; then
        echo "windows deps: $name FAILED after $(($(date +%s) - start)) s; see $log" >&2
        tail -n 30 "$log" >&2
        exit 1
    fi
    secs=$(($(date +%s) - start))
    echo "$secs" >"$STAMPS/$name"
    # A recipe's "note:" lines (a part left out, say) belong on its line.
    printf 'windows deps: %-16s %5d s %s\n' "$name" "$secs" "$(sed -n 's/^note: //p' "$log" | tr '\n' ' ')"
done
if all_current && [ -z "$ONLY" ]; then
    touch "$PREFIX/.complete"
    ln -sfn "$(basename "$PREFIX")" "$CACHE/win64"
fi
printf 'windows deps: %-16s %5d s  (%s, %s)\n' total "$(($(date +%s) - total_start))" "$PREFIX" \
    "$(du -sh "$PREFIX" | cut -f1)"
