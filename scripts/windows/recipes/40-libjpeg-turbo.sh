# The libjpeg 6.2 interface, as Debian's libjpeg62-turbo; SIMD through nasm.
build() {
    unpack libjpeg-turbo
    cmake_install . -DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_JPEG8=OFF -DWITH_TURBOJPEG=OFF \
        -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
}
