# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix compilers, for std::thread),
# against the libraries scripts/build-windows-deps.sh puts into VELTRANO_WIN64_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VELTRANO_WIN64_PREFIX)
  if(DEFINED ENV{VELTRANO_WIN64_PREFIX})
    set(VELTRANO_WIN64_PREFIX "$ENV{VELTRANO_WIN64_PREFIX}")
  else()
    set(VELTRANO_WIN64_PREFIX "$ENV{HOME}/.cache/veltrano/win64")
  endif()
endif()
# The prefix is a link to a folder named after the recipe; resolve it so a rebuilt cache shows.
get_filename_component(VELTRANO_WIN64_PREFIX "${VELTRANO_WIN64_PREFIX}" REALPATH)
set(VELTRANO_WIN64_PREFIX "${VELTRANO_WIN64_PREFIX}" CACHE PATH "Cross-built libraries" FORCE)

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
