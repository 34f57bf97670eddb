# Qt 5.15 qtbase: Core, Gui, Widgets, Test, the windows, offscreen and minimal platform plugins and
# the Vista style. Debian's tarball lacks the tablet header, hence no tablet events.
build() {
    unpack qtbase-opensource-src
    # qmake picks its compilers from the mkspec; the environment's would leak into its host tools.
    unset CC CXX AR RANLIB STRIP WINDRES RC NM DLLTOOL OBJDUMP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
    mkdir -p "$OUT"
    cd "$OUT"
    "$BUILD/qtbase-opensource-src/src/configure" -xplatform win32-g++ \
        -device-option CROSS_COMPILE="$HOST-" -prefix "$PREFIX" -release -opensource \
        -confirm-license -nomake examples -nomake tests -no-opengl -no-dbus -no-sql-sqlite \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz -no-icu -no-openssl \
        -no-feature-network -no-feature-tabletevent
    make -j"$JOBS"
    make install
}
