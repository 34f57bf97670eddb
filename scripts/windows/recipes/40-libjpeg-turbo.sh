# The libjpeg 6.2 interface, as Debian's libjpeg62-turbo; SIMD through nasm. Its install folders
# must be absolute (a relative one is taken from the source folder).
build() {
    unpack libjpeg-turbo
    cmake_install . -DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_JPEG8=OFF -DWITH_TURBOJPEG=OFF \
        -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
        -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" -DCMAKE_INSTALL_INCLUDEDIR="$PREFIX/include" \
        -DCMAKE_INSTALL_BINDIR="$PREFIX/bin"
}
