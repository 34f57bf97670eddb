# Helpers for the recipes of build-windows-deps.sh (sourced; the caller sets PREFIX, HOST, JOBS,
# SRC, BUILD, WINDIR, MESON_CROSS and CMAKE_TOOLCHAIN).

# The source version the Linux build has installed for a Debian source package, if any.
installed_source_version() {
    dpkg-query -W -f='${source:Package} ${source:Version} ${Status}\n' 2>/dev/null |
        awk -v p="$1" '$1 == p && $NF == "installed" && !v { v = $2 } END { if (v) print v }'
}

# Downloads a source package into $SRC/<package> once: the version the Linux build has when the
# archive still serves it, else the newest one it serves (security updates come first).
fetch_source() {
    local pkg="$1" dir="$SRC/$1" want v
    mkdir -p "$dir"
    if ls "$dir"/*.dsc >/dev/null 2>&1 && [ -f "$dir/.complete" ]; then
        return 0
    fi
    want="$(installed_source_version "$pkg")"
    for v in $want $(apt-cache showsrc "$pkg" | awk '/^Version:/ { print $2 }' | sort -ruV); do
        rm -f "$dir"/*
        if (cd "$dir" && apt-get source --download-only "$pkg=$v" >/dev/null 2>&1); then
            echo "$v" >"$dir/.complete"
            echo "source: $pkg $v (Linux build: ${want:-not installed})"
            return 0
        fi
    done
    echo "cannot download the source of $pkg" >&2
    return 1
}

# Unpacks a fetched source package (Debian's patches applied) into a fresh $BUILD/<package>/src,
# applies our own patches for it (scripts/windows/patches/<package>-*.patch) and cds there.
unpack() {
    local pkg="$1" dsc p
    fetch_source "$pkg"
    dsc="$(ls "$SRC/$pkg"/*_"$(cat "$SRC/$pkg/.complete" | sed 's/^[0-9]*://')".dsc)"
    rm -rf "$BUILD/$pkg"
    mkdir -p "$BUILD/$pkg"
    dpkg-source --no-check -x "$dsc" "$BUILD/$pkg/src" >/dev/null
    OUT="$BUILD/$pkg/build"
    cd "$BUILD/$pkg/src"
    for p in "$WINDIR"/patches/"$pkg"-*.patch; do
        [ -f "$p" ] || continue
        echo "patch: $(basename "$p")"
        patch -p1 --no-backup-if-mismatch <"$p"
    done
}

# CMake project in the current folder (or $1), installed into the prefix.
cmake_install() {
    local dir="${1:-.}"
    shift || true
    cmake -S "$dir" -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
        "$@"
    cmake --build "$OUT" -j"$JOBS"
    cmake --install "$OUT"
}

# Meson project in the current folder, installed into the prefix.
meson_install() {
    meson setup "$OUT" . --cross-file "$MESON_CROSS" --prefix "$PREFIX" \
        --libdir lib --buildtype release --default-library shared --wrap-mode nodownload "$@"
    ninja -C "$OUT" -j"$JOBS"
    meson install -C "$OUT" --no-rebuild
}

# Autotools project in the current folder, installed into the prefix.
autotools_install() {
    [ -x configure ] || autoreconf -fi
    ./configure --host="$HOST" --prefix="$PREFIX" --libdir="$PREFIX/lib" --enable-shared \
        --disable-static "$@"
    make -j"$JOBS"
    make install
}

