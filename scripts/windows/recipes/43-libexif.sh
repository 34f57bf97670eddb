build() {
    unpack libexif
    autotools_install --disable-docs --disable-nls
}
