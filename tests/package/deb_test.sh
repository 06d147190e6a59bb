#!/usr/bin/env bash
# Builds the Debian packages of a build directory with CPack, runs lintian on
# every one of them (no error, no warning), checks their names, contents and
# dependencies with dpkg-deb, unpacks them into a scratch root and builds the C
# host against that root with pkg-config; the host and the packaged tool then
# run on the unpacked library, with no reader; so does the Python binding,
# which finds that library beside it.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [CPACK [LINTIAN]]
set -euo pipefail
build=$1 src=$2 cc=$3 cpack=${4:-cpack} lintian=${5:-lintian}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"; fail "cpack"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
major=${version%%.*}
arch=$(dpkg --print-architecture)
deb() { # package name
    local f=$work/out/$1_$version-1_$arch.deb
    [ -f "$f" ] || { ls "$work/out" >&2; fail "no package $1 ($f)"; }
    echo "$f"
}
runtime=$(deb "libvantrel$major") dev=$(deb libvantrel-dev) tools=$(deb vantrel-tools)
emu=$(deb vantrel-emu)

# --- lintian: every package the CPack run made ---------------------------------
# Overrides ship in the packages (usr/share/lintian/overrides), each with its
# reason; they are shown.
debs=("$work"/out/*.deb)
rc=0
"$lintian" --fail-on error,warning --show-overrides "${debs[@]}" >"$work/lintian.out" 2>&1 || rc=$?
cat "$work/lintian.out"
[ "$rc" -eq 0 ] || fail "lintian: exit code $rc"
! grep -E '^[EW]: ' "$work/lintian.out" >/dev/null || fail "lintian: errors or warnings"
echo "lintian: ${#debs[@]} packages without errors or warnings"
# The same run fails on a warning: the tool's package without its manual page.
mkdir "$work/broken"
dpkg-deb -R "$tools" "$work/broken/tree"
rm "$work/broken/tree/usr/share/man/man1/vantrel.1.gz"
sed -i '/usr\/share\/man\/man1\/vantrel\.1\.gz$/d' "$work/broken/tree/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip -b "$work/broken/tree" "$work/broken/vantrel-tools.deb" >/dev/null
if "$lintian" --fail-on error,warning "$work/broken/vantrel-tools.deb" >"$work/broken.out" 2>&1; then
    cat "$work/broken.out"; fail "lintian passed a package without its manual page"
fi
grep -q '^W: vantrel-tools: no-manual-page' "$work/broken.out" ||
    { cat "$work/broken.out"; fail "lintian did not name the missing manual page"; }
echo "lintian fails a package without its manual page: ok"

# --- contents: regular files and links, without the directories --------------
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
lib=$(contents "$runtime" | sed -n 's|^\(.*\)/libvantrel\.so\.[0-9]*$|\1|p')
[ -n "$lib" ] || fail "no SONAME link in $runtime"
case "$lib" in usr/lib | usr/lib/*) ;; *) fail "library directory $lib is not under usr/lib" ;; esac
check_contents() { # package, expected files...
    local pkg=$1; shift
    local expected got
    expected=$(printf '%s\n' "$@" | sort)
    got=$(contents "$pkg" | grep -v '/vantrelTargets-[a-z]*\.cmake$')
    [ "$got" = "$expected" ] || {
        diff <(echo "$expected") <(echo "$got") >&2 || true
        fail "contents of $(basename "$pkg") (- expected, + found)"; }
}
debian_docs() { printf 'usr/share/doc/%s/copyright\nusr/share/doc/%s/changelog.Debian.gz\n' "$1" "$1"; }
# shellcheck disable=SC2046
check_contents "$runtime" "$lib/libvantrel.so.$major" "$lib/libvantrel.so.$version" \
    usr/lib/udev/rules.d/70-vantrel.rules \
    "usr/share/doc/libvantrel$major/examples/70-vantrel-group.rules.example" \
    $(debian_docs "libvantrel$major")
html=usr/share/doc/libvantrel-dev/html
# shellcheck disable=SC2046
check_contents "$dev" usr/include/vantrel.h usr/include/vantrel.hpp "$lib/libvantrel.so" \
    "$lib/cmake/vantrel/vantrelConfig.cmake" "$lib/cmake/vantrel/vantrelConfigVersion.cmake" \
    "$lib/cmake/vantrel/vantrelTargets.cmake" "$lib/pkgconfig/vantrel.pc" \
    usr/share/vantrel/csharp/Vantrel.cs usr/share/vantrel/csharp/VantrelReader.cs \
    usr/share/vantrel/csharp/Vantrel.dll.config \
    $(contents "$dev" | grep "^$html/") $(debian_docs libvantrel-dev)
for page in index.html group__link.html group__reasons.html group__writing.html \
            group__firmware.html group__threads.html; do
    contents "$dev" | grep -x "$html/$page" >/dev/null || fail "no $html/$page in $(basename "$dev")"
done
# shellcheck disable=SC2046
check_contents "$tools" usr/bin/vantrel usr/share/man/man1/vantrel.1.gz \
    usr/share/bash-completion/completions/vantrel usr/share/vantrel/wireshark/vantrel.lua \
    $(debian_docs vantrel-tools)
# shellcheck disable=SC2046
check_contents "$emu" usr/bin/vantrel-emu usr/share/man/man1/vantrel-emu.1.gz \
    $(debian_docs vantrel-emu)
dpkg-deb -c "$runtime" | grep " ./$lib/libvantrel.so.$major -> libvantrel.so.$version\$" >/dev/null ||
    fail "SONAME link target"
dpkg-deb -c "$dev" | grep " ./$lib/libvantrel.so -> libvantrel.so.$major\$" >/dev/null ||
    fail ".so link target"

# --- dependencies ------------------------------------------------------------
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
has_dep() { # package, pattern (a whole entry)
    depends "$1" | grep -Eqx "$2" || { depends "$1" >&2; fail "$(basename "$1"): no '$2'"; }
}
has_dep "$runtime" 'libusb-1\.0-0( \(>= [0-9:.]+\))?'
has_dep "$runtime" 'libstdc\+\+6( \(.*\))?'
has_dep "$dev" "libvantrel$major \\(= $version-1\\)"
has_dep "$dev" 'libusb-1\.0-0-dev( \(>= [0-9:.]+\))?'
has_dep "$tools" "libvantrel$major \\(= $version-1\\)"
depends "$tools" | grep -q '^libusb' && fail "the tool package names libusb itself"
dpkg-deb -f "$tools" Recommends | grep -qx "bash-completion" || fail "vantrel-tools: no Recommends bash-completion"
# The emulator: umockdev for its preload, its library by shlibdeps; not the
# library it emulates a reader for.
has_dep "$emu" 'umockdev'
has_dep "$emu" 'libumockdev0( \(.*\))?'
depends "$emu" | grep -q "^libvantrel" && fail "vantrel-emu depends on the library"
dpkg-deb -f "$emu" Suggests | grep -qx "lrzsz" || fail "vantrel-emu: no Suggests lrzsz"
[ "$(dpkg-deb -f "$runtime" Package)" = "libvantrel$major" ] || fail "runtime package name"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs |
    grep -qx "libvantrel $major libvantrel$major (= $version-1)" || fail "runtime shlibs file"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./symbols | cmp -s - "$src/packaging/debian/libvantrel0/symbols" ||
    fail "runtime: no symbols file, or not packaging/debian/libvantrel0/symbols"
# ldconfig through its trigger, not from the maintainer scripts.
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
    fail "runtime: no ldconfig trigger"
# The maintainer scripts never fail an installation for udev's sake: with a
# udevadm that fails (or, without a running udev, none called at all).
mkdir -p "$work/scripts/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/scripts/bin/udevadm"
chmod +x "$work/scripts/bin/udevadm"
for run in "postinst configure" "postrm remove" "postrm purge" "postrm upgrade"; do
    script=${run%% *}
    dpkg-deb --ctrl-tarfile "$runtime" | tar -xO "./$script" >"$work/scripts/$script"
    ! grep -q ldconfig "$work/scripts/$script" || fail "runtime $script calls ldconfig"
    # shellcheck disable=SC2086
    PATH=$work/scripts/bin:$PATH sh -e "$work/scripts/$script" ${run#* } ||
        fail "runtime: '$run' failed"
done
echo "packages: $(basename "$runtime") $(basename "$dev") $(basename "$tools") $(basename "$emu")"

# --- a host built against the unpacked packages ------------------------------
root=$work/root
for p in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$p" "$root"; done
pc=$root/$lib/pkgconfig/vantrel.pc
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "vantrel.pc prefix"; }
# The sysroot puts the root in front of the file's /usr paths; libusb's own
# file comes from the system (the host never includes libusb).
export PKG_CONFIG_PATH=$root/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
flags=$(pkg-config --cflags --libs vantrel) || fail "pkg-config vantrel"
case "$flags" in *"-I$root/usr/include"*"-L$root/$lib"*) ;; *) fail "pkg-config flags: $flags" ;; esac
# shellcheck disable=SC2086
"$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic \
    "$src/tests/tools/host/host.c" -o "$work/host" $flags -pthread || fail "build the host"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

export LD_LIBRARY_PATH=$root/$lib
resolved=$(ldd "$work/host" | sed -n 's/^\s*libvantrel\.so\.[0-9]* => \(\S*\).*/\1/p')
[ "$resolved" = "$root/$lib/libvantrel.so.$major" ] ||
    fail "the host loads libvantrel from '$resolved', not from the unpacked root"
# No reader: the host gives up after its wait and stops the library.
rc=0
"$work/host" >"$work/host.out" 2>&1 || rc=$?
[ "$rc" = 1 ] || { cat "$work/host.out"; fail "host exit code $rc, expected 1"; }
for line in "host: no reader" "host: stop 0, state -1"; do
    grep -qx "$line" "$work/host.out" || { cat "$work/host.out"; fail "host: no line '$line'"; }
done
echo "host on the unpacked library: ok"

# The packaged tool finds the packaged library through its own run path.
unset LD_LIBRARY_PATH
resolved=$(ldd "$root/usr/bin/vantrel" | sed -n 's/^\s*libvantrel\.so\.[0-9]* => \(\S*\).*/\1/p')
[ "$(realpath "$resolved")" = "$(realpath "$root/$lib/libvantrel.so.$major")" ] ||
    fail "the tool loads libvantrel from '$resolved'"
"$root/usr/bin/vantrel" --help >"$work/help.out" 2>&1 || { cat "$work/help.out"; fail "tool --help"; }
grep -q "status" "$work/help.out" || { cat "$work/help.out"; fail "tool --help output"; }
echo "packaged tool: ok"

# --- the Python binding ------------------------------------------------------
python_deb=$work/out/python3-vantrel_$version-1_all.deb
[ -f "$python_deb" ] || { ls "$work/out" >&2; fail "no package python3-vantrel ($python_deb)"; }
for field in Architecture:all Section:python; do
    [ "$(dpkg-deb -f "$python_deb" "${field%%:*}")" = "${field#*:}" ] ||
        fail "python3-vantrel: ${field%%:*} is not ${field#*:}"
done
has_dep "$python_deb" 'python3 \(>= 3\.9\)'
has_dep "$python_deb" "libvantrel$major \\(= $version-1\\)"
site=usr/lib/python3/dist-packages
check_contents "$python_deb" "$site/vantrel/__init__.py" "$site/vantrel/__main__.py" \
    "$site/vantrel/_native.py" "$site/vantrel/_text.py" "$site/vantrel/errors.py" \
    "$site/vantrel/reader.py" \
    "$site/vantrel/py.typed" usr/share/doc/python3-vantrel/copyright \
    usr/share/doc/python3-vantrel/changelog.Debian.gz
dpkg-deb -x "$python_deb" "$root"
# Debian's interpreter (what the package depends on), not one first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
# The unpacked package finds the unpacked library beside it: the library
# directory of its own prefix.  (The system's loader comes first: where the
# machine has a libvantrel.so.0 of its own, only the import is checked.)
found=$(env -u LD_LIBRARY_PATH -u VANTREL_LIBRARY PYTHONPATH="$root/$site" "$py" -c \
    'import vantrel; print(vantrel.library_path()); print(vantrel.__file__)') ||
    fail "import vantrel from the unpacked package"
[ "$(sed -n 2p <<<"$found")" = "$root/$site/vantrel/__init__.py" ] ||
    fail "vantrel imported from $(sed -n 2p <<<"$found"), not from the unpacked root"
if ! "$py" -c 'import ctypes; ctypes.CDLL("libvantrel.so.0")' 2>/dev/null; then
    [ "$(realpath "$(sed -n 1p <<<"$found")")" = "$(realpath "$root/$lib/libvantrel.so.$major")" ] ||
        fail "the unpacked binding loads $(sed -n 1p <<<"$found"), not the unpacked library"
fi
# No reader: the demo says so and exits 1.
rc=0
env -u LD_LIBRARY_PATH -u VANTREL_LIBRARY PYTHONPATH="$root/$site" "$py" -m vantrel -q status \
    --wait 0.5 >"$work/py.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q "^no reader connected" "$work/py.out" ||
    { cat "$work/py.out"; fail "python3 -m vantrel status: exit $rc"; }
echo "python3-vantrel: ok"
