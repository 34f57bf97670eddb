# GLib, GObject, GModule and GIO: what libvips stands on. No translations (see libintl), no tests.
build() {
    unpack glib2.0
    meson_install -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
        -Dgtk_doc=false -Dlibelf=disabled -Dsysprof=disabled -Dglib_debug=disabled \
        -Dxattr=false -Dselinux=disabled -Dlibmount=disabled
}
