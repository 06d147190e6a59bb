# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads):
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DVANTREL_WIN_PREFIX=<prefix holding libusb-1.0 (and googletest) for Windows>
# scripts/windows.sh builds that prefix and runs the tests under wine.
#
# VANTREL_WIN_PREFIX (or the environment variable of that name) is searched for
# libraries, headers and CMake packages; libusb is found through its .pc file
# there.  Programs always come from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vantrel_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vantrel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vantrel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_vantrel_triplet}-windres)

if(NOT VANTREL_WIN_PREFIX AND DEFINED ENV{VANTREL_WIN_PREFIX})
    set(VANTREL_WIN_PREFIX "$ENV{VANTREL_WIN_PREFIX}")
endif()
set(VANTREL_WIN_PREFIX "${VANTREL_WIN_PREFIX}" CACHE PATH
    "Prefix holding the Windows builds of libusb-1.0 and googletest")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_vantrel_triplet} ${VANTREL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks in the prefix only, never at the build machine's packages.
set(PKG_CONFIG_EXECUTABLE ${_vantrel_triplet}-pkg-config CACHE FILEPATH "pkg-config for Windows")
if(VANTREL_WIN_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${VANTREL_WIN_PREFIX}/lib/pkgconfig")
else()
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_vantrel_triplet}/lib/pkgconfig")
endif()

# Test programs run under wine, in a prefix of their own next to the Windows
# libraries (made by scripts/windows.sh), quietly and without a display.
find_program(VANTREL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTREL_WINE64)
    set(_vantrel_wine_env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" DISPLAY=)
    if(VANTREL_WIN_PREFIX)
        get_filename_component(_vantrel_deps "${VANTREL_WIN_PREFIX}" DIRECTORY)
        list(APPEND _vantrel_wine_env WINEPREFIX=${_vantrel_deps}/wine)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR env ${_vantrel_wine_env} ${VANTREL_WINE64})
endif()
