build() {
    unpack libffi
    autotools_install --disable-docs --disable-multi-os-directory
}
