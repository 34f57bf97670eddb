# GLib's message functions, translating nothing (see scripts/windows/libintl/libintl.h): Debian
# has no source of proxy-libintl, and gettext's full runtime would only add catalogues we never ship.
build() {
    mkdir -p "$BUILD/libintl"
    cd "$BUILD/libintl"
    "$CC" -O2 -c "$WINDIR/libintl/intl.c" -o intl.o
    "$AR" rcs libintl.a intl.o
    cp libintl.a "$PREFIX/lib/"
    cp "$WINDIR/libintl/libintl.h" "$PREFIX/include/"
}
