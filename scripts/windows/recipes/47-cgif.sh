# GIF writing for libvips. Debian's archive here has served only cgif's .dsc (its tarballs answer
# 404), so the recipe steps aside when the source cannot be had: libvips then builds without
# GIF save, and the run says so. A later prefix (any recipe change) tries again.
build() {
    if ! fetch_source cgif; then
        echo "note: source not available, so libvips has no GIF writer"
        return 0
    fi
    unpack cgif
    meson_install -Dexamples=false -Dtests=false
}
