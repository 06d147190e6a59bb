#!/usr/bin/env bash
# Cross-builds the library for 64-bit Windows and runs its tests under wine.
#   scripts/windows.sh            (also: scripts/dev.sh windows)
# Installs what is missing (MinGW-w64 with posix threads, its tools, wine64,
# googletest's sources, a deb-src entry for libusb's source package), builds
# libusb-1.0.dll and googletest for Windows once into $BUILD_DIR/deps, then
# configures $BUILD_DIR with cmake/mingw-w64-x86_64.cmake, builds and runs CTest.
# Environment: WIN_BUILD_DIR (default build-win), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
root=$PWD
dir=$(realpath -m "${WIN_BUILD_DIR:-build-win}")
deps=$dir/deps
prefix=$deps/prefix
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

packages=(cmake ninja-build pkg-config dpkg-dev make g++-mingw-w64-x86-64-posix
          gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 googletest nlohmann-json3-dev)
install_missing "${packages[@]}"

mkdir -p "$deps"
# libusb for Windows from Debian's own source package (not packaged for MinGW).
if [ ! -f "$prefix/bin/libusb-1.0.dll" ]; then
    src=$(find "$deps/src" -maxdepth 1 -type d -name 'libusb-1.0-*' 2>/dev/null | head -n1 || true)
    if [ -z "$src" ]; then
        if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
           ! grep -qs '^deb-src' /etc/apt/sources.list; then
            echo "adding a deb-src entry for bookworm main"
            $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
            apt_updated=0
        fi
        [ "$apt_updated" = 1 ] || $sudo apt-get update -q
        mkdir -p "$deps/src"
        (cd "$deps/src" && apt-get source -q libusb-1.0)
        src=$(find "$deps/src" -maxdepth 1 -type d -name 'libusb-1.0-*' | head -n1)
    fi
    echo "building libusb for Windows from $src"
    rm -rf "$deps/libusb-build"
    mkdir -p "$deps/libusb-build"
    # libusb's own warnings stay warnings: no -Werror reaches this build.
    (cd "$deps/libusb-build" &&
        "$src/configure" -q --host=$host --prefix="$prefix" --enable-shared --enable-static \
            CC=$host-gcc-posix >/dev/null &&
        make -s -j "$jobs" >/dev/null 2>"$deps/libusb-build/warnings.log" &&
        make -s install >/dev/null)
fi

# googletest for Windows from the sources Debian's googletest package installs.
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "building googletest for Windows"
    cmake -S /usr/src/googletest -B "$deps/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DVANTREL_WIN_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$deps/googletest-build" -j "$jobs" >/dev/null
    cmake --install "$deps/googletest-build" >/dev/null
fi

# A wine prefix of its own, made once.
if [ ! -f "$deps/wine/system.reg" ]; then
    echo "making the wine prefix"
    WINEPREFIX=$deps/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY= \
        /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
fi

configure() { # VANTREL_BUILD_TOOLS value
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DVANTREL_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON \
        -DVANTREL_BUILD_EMU=OFF -DVANTREL_BUILD_TOOLS="$1"
}
# The vantrel tool when it builds for Windows; the library and its tests without it otherwise.
configure ON
if ! cmake --build "$dir" -j "$jobs"; then
    echo "windows.sh: the build failed; once more without the vantrel tool" >&2
    configure OFF
    cmake --build "$dir" -j "$jobs"
fi
ctest --test-dir "$dir" --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))"
