# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix compilers, for std::thread),
# against the libraries scripts/build-windows-deps.sh puts into VELTRANO_WIN64_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# VELTRANO_WIN64_PREFIX in the environment names another set (the scripts pass it on).
if(DEFINED ENV{VELTRANO_WIN64_PREFIX})
  set(_prefix "$ENV{VELTRANO_WIN64_PREFIX}")
else()
  set(_prefix "$ENV{HOME}/.cache/veltrano/win64")
endif()
# The default is a link to a folder named after the recipe; resolved at each configure, so a
# rebuilt set is picked up.
get_filename_component(_prefix "${_prefix}" REALPATH)
set(VELTRANO_WIN64_PREFIX "${_prefix}" CACHE PATH "Cross-built libraries" FORCE)

set(CMAKE_FIND_ROOT_PATH "${VELTRANO_WIN64_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_PREFIX_PATH "${VELTRANO_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELTRANO_WIN64_PREFIX}/lib/pkgconfig:${VELTRANO_WIN64_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under Wine's 64-bit loader; the prefix's DLLs are found through WINEPATH,
# which the `windows` test preset sets.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
