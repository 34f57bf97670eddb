# The tests' independent workbook writer.
build() {
    unpack libxlsxwriter
    cmake_install . -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
}
