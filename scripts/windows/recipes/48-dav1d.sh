# AV1 decoding for libheif.
build() {
    unpack dav1d
    meson_install -Denable_tools=false -Denable_tests=false -Denable_examples=false \
        -Denable_asm=true
}
