build() {
    unpack lcms2
    autotools_install --without-jpeg --without-tiff
}
