# AVIF (and HEIF) containers, decoding through dav1d. No encoder in what the program ships.
build() {
    unpack libheif
    cmake_install . $(libheif_options) -DWITH_AOM_ENCODER=OFF
}

libheif_options() {
    echo -DBUILD_SHARED_LIBS=ON -DENABLE_PLUGIN_LOADING=OFF -DWITH_EXAMPLES=OFF \
        -DWITH_FUZZERS=OFF -DBUILD_TESTING=OFF -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF \
        -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER_PLUGIN=OFF -DWITH_LIBDE265=OFF -DWITH_X265=OFF \
        -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF -DWITH_GDK_PIXBUF=OFF
}
