build() {
    unpack fmtlib
    cmake_install . -DBUILD_SHARED_LIBS=ON -DFMT_DOC=OFF -DFMT_TEST=OFF
}
