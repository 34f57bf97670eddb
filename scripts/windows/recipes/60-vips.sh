# libvips with its C++ interface and only the formats the program reads or the tests write:
# JPEG, PNG, GIF (its own decoder), WebP, TIFF, HEIF/AVIF (for the tests' fixtures), EXIF, ICC.
# Everything else is left out rather than merely blocked at run time.
build() {
    unpack vips
    local cgif=disabled
    pkg-config --exists cgif && cgif=enabled
    meson_install -Dmodules=disabled -Dintrospection=false -Dvapi=false -Dexamples=false \
        -Dcplusplus=true -Ddoxygen=false -Dgtk_doc=false -Ddeprecated=true \
        -Djpeg=enabled -Dpng=enabled -Dspng=disabled -Dwebp=enabled -Dtiff=enabled \
        -Dheif=enabled -Dheif-module=disabled -Dexif=enabled -Dlcms=enabled -Dzlib=enabled \
        -Dimagequant=enabled -Dquantizr=disabled -Dcgif=$cgif -Dnsgif=true \
        -Dmagick=disabled -Drsvg=disabled -Dpoppler=disabled -Dpdfium=disabled \
        -Dopenexr=disabled -Dopenjpeg=disabled -Dopenslide=disabled -Djpeg-xl=disabled \
        -Dcfitsio=disabled -Dmatio=disabled -Dnifti=disabled -Dfftw=disabled -Dorc=disabled \
        -Dgsf=disabled -Dfontconfig=disabled -Dpangocairo=disabled \
        -Dppm=false -Danalyze=false -Dradiance=false
}
