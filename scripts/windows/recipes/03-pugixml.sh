build() {
    unpack pugixml
    cmake_install . -DBUILD_SHARED_LIBS=ON -DPUGIXML_BUILD_TESTS=OFF
}
