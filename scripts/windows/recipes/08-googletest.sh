# gtest and gmock, static as Debian ships them.
build() {
    unpack googletest
    cmake_install . -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
