# Palette quantisation for PNG output of palette pictures. Its CMake install has no Windows form
# (no DLL destination), so the pieces are copied here; no OpenMP, so no libgomp to ship.
build() {
    unpack libimagequant
    cmake -S . -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_DISABLE_FIND_PACKAGE_OpenMP=ON -DLIB_INSTALL_DIR=lib
    cmake --build "$OUT" -j"$JOBS" --target imagequant
    cp "$OUT"/libimagequant.dll "$PREFIX/bin/"
    cp "$OUT"/libimagequant.dll.a "$PREFIX/lib/"
    cp libimagequant.h "$PREFIX/include/"
    cp "$OUT"/imagequant.pc "$PREFIX/lib/pkgconfig/"
}
