# Header-only.
build() {
    unpack nlohmann-json3
    cmake_install . -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON
}
