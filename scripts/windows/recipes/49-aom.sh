# The AV1 encoder, only for the tests' AVIF fixtures (see 51-libheif-tests); the program decodes
# with dav1d.
build() {
    unpack aom
    cmake_install . -DBUILD_SHARED_LIBS=ON -DCONFIG_AV1_DECODER=0 -DCONFIG_AV1_ENCODER=1 \
        -DENABLE_DOCS=0 -DENABLE_EXAMPLES=0 -DENABLE_TESTS=0 -DENABLE_TOOLS=0 \
        -DENABLE_TESTDATA=0 -DCONFIG_LIBYUV=0 -DAOM_TARGET_CPU=x86_64 -DCMAKE_ASM_NASM_COMPILER=nasm
    # Beside the test-only libheif: nothing the program ships loads it.
    mkdir -p "$PREFIX/tests/bin"
    mv "$PREFIX/bin/libaom.dll" "$PREFIX/tests/bin/"
}
