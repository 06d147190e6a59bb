#!/usr/bin/env bash
# Release packages into dist/ (also: scripts/dev.sh package):
#   - the Debian packages libvantrel0, libvantrel-dev, vantrel-tools,
#     vantrel-emu and python3-vantrel (CPack), from a build with the prefix /usr in
#     $PKG_BUILD_DIR (default build-pkg/release), each checked by lintian (no
#     error, no warning);
#   - vantrel-<version>-win64.zip, laid out as packaging/windows/layout.txt says,
#     from the cross-build in $WIN_BUILD_DIR (default build-win, made by
#     scripts/windows.sh).  Without that build only the Debian packages are made.
# Environment: PKG_BUILD_DIR, WIN_BUILD_DIR, JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
dir=${PKG_BUILD_DIR:-build-pkg/release}
win=${WIN_BUILD_DIR:-build-win}
dist=dist
jobs=${JOBS:-$(nproc)}

packages=(cmake ninja-build g++ pkg-config libusb-1.0-0-dev libumockdev-dev nlohmann-json3-dev dpkg-dev zip unzip
          doxygen lintian)
install_missing "${packages[@]}"

# --- Debian ------------------------------------------------------------------
# The library, the tool, the emulated reader and their documentation, no
# tests: the packages hold nothing else.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DVANTREL_WERROR=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_EMU=ON >/dev/null
cmake --build "$dir" -j "$jobs"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
[ -n "$version" ] || { echo "package: no version in $dir/CPackConfig.cmake" >&2; exit 1; }
rm -rf "$dir/packages"
cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/packages" >"$dir/cpack.log" 2>&1 || {
    cat "$dir/cpack.log" >&2; exit 1; }
mkdir -p "$dist"
rm -f "$dist"/*.deb "$dist"/vantrel-*-win64.zip
cp "$dir"/packages/*.deb "$dist/"
for f in "$dir"/packages/*.deb; do
    echo "$dist/$(basename "$f"): $(dpkg-deb -f "$f" Depends)"
done
# Every package of the run, whatever its name.
lintian --fail-on error,warning --show-overrides "$dir"/packages/*.deb || {
    echo "package: lintian found errors or warnings" >&2; exit 1; }

# --- Windows -----------------------------------------------------------------
# win_file NAME: the file NAME in the cross-build, its bin/ first.
win_file() {
    if [ -f "$win/bin/$1" ]; then
        echo "$win/bin/$1"
        return
    fi
    find "$win" -name "$1" -type f -not -path '*/CMakeFiles/*' -not -path '*/googletest*' \
        2>/dev/null | sort | head -n1
}
if [ ! -f "$(win_file vantrel.dll)" ]; then
    echo "package: no Windows build in $win (run scripts/dev.sh windows first);" \
        "made the Debian packages only"
    exit 0
fi
name=vantrel-$version-win64
stage=$dir/win64/$name
rm -rf "$dir/win64"
mkdir -p "$stage"
missing=()
while read -r path source; do
    case "$path" in '' | '#'*) continue ;; esac
    from=""
    case "$source" in
    win:* | win\?:*) from=$(win_file "${source#*:}") ;;
    src:* | src\?:*) from=${source#*:} ;;
    libusb-license)
        from=$(find "$win" -path '*/libusb-1.0-*/COPYING' -type f 2>/dev/null | sort | head -n1)
        [ -n "$from" ] || from=/usr/share/doc/libusb-1.0-0/copyright ;;
    *) echo "package: unknown source '$source' in packaging/windows/layout.txt" >&2; exit 1 ;;
    esac
    if [ -z "$from" ] || [ ! -f "$from" ]; then
        case "$source" in win\?:* | src\?:*) echo "package: no ${source#*:}, left out" ;;
        *) missing+=("$path ($source)") ;; esac
        continue
    fi
    mkdir -p "$stage/$(dirname "$path")"
    cp "$from" "$stage/$path"
done <packaging/windows/layout.txt
if [ ${#missing[@]} -gt 0 ]; then
    printf 'package: missing for the Windows package: %s\n' "${missing[@]}" >&2
    exit 1
fi
# Windows reads the INF as it is: every line must end in CRLF (the checkout keeps
# it so, see .gitattributes).
inf=$stage/driver/vantrel-winusb.inf
if [ -f "$inf" ] && LC_ALL=C grep -q $'[^\r]$\|^$' "$inf"; then
    echo "package: $inf has lines without CRLF" >&2
    exit 1
fi
for dll in "$stage/bin/vantrel.dll" "$stage/bin/libusb-1.0.dll"; do
    [ "$(head -c 2 "$dll")" = MZ ] || { echo "package: $dll is not a Windows binary" >&2; exit 1; }
done
# The cross-build keeps its debugging information; the release does not.
if command -v x86_64-w64-mingw32-strip >/dev/null; then
    for bin in "$stage/bin/vantrel.dll" "$stage/bin/vantrel.exe"; do
        [ ! -f "$bin" ] || x86_64-w64-mingw32-strip --strip-debug "$bin"
    done
fi
zip="$PWD/$dist/$name.zip"
(cd "$dir/win64" && zip -q -r -X "$zip" "$name")
unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$name/||" | sort >"$dir/win64/contents.txt"
echo "$dist/$name.zip:"
sed 's/^/  /' "$dir/win64/contents.txt"
