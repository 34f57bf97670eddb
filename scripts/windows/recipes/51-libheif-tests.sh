# The same libheif with libaom's AV1 encoder added, for the tests that make AVIF fixtures. Only its
# DLL is kept, in tests/bin: the test programs load it in place of the shipped one (same
# interface), the program's folder never holds an encoder.
source "$WINDIR/recipes/50-libheif.sh"
build() {
    unpack libheif
    OUT="$BUILD/libheif/build-tests"
    cmake -S . -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" $(libheif_options) \
        -DWITH_AOM_ENCODER=ON
    cmake --build "$OUT" -j"$JOBS"
    mkdir -p "$PREFIX/tests/bin"
    cp "$OUT"/libheif/libheif.dll "$PREFIX/tests/bin/"
}
