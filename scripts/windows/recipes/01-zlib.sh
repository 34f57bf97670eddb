# zlib: Debian's ready mingw build (libz-mingw-w64-dev), copied into the prefix.
build() {
    local m=/usr/x86_64-w64-mingw32
    cp "$m/include/zlib.h" "$m/include/zconf.h" "$PREFIX/include/"
    cp "$m/lib/libz.dll.a" "$PREFIX/lib/"
    cp "$m/lib/zlib1.dll" "$PREFIX/bin/"
    sed -e "s|^prefix=.*|prefix=$PREFIX|" "$m/lib/pkgconfig/zlib.pc" >"$PREFIX/lib/pkgconfig/zlib.pc"
}
