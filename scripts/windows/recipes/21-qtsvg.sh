# Qt SVG on the qtbase above, with its qmake: it draws SVG pictures on Windows, where libvips has
# no SVG loader (librsvg needs Rust, which this toolchain has not).
build() {
    unpack qtsvg-opensource-src
    unset CC CXX AR RANLIB STRIP WINDRES RC NM DLLTOOL OBJDUMP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
    mkdir -p "$OUT"
    cd "$OUT"
    # Its compressed-SVG reader includes <zlib.h>, which is the prefix's zlib (the one libpng and
    # libvips load too), not Qt's own copy inside Qt5Core: it links that one.
    "$PREFIX/bin/qmake" "$BUILD/qtsvg-opensource-src/src/qtsvg.pro" LIBS+="-L$PREFIX/lib -lz"
    make -j"$JOBS"
    make install
}
