#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks what was installed, builds
# a C host against it twice (find_package and pkg-config) and a C++ host
# (vantrel.hpp, find_package), and runs them, and
# the installed tool, against the emulated reader.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VANTREL_EMU C_COMPILER GENERATOR
set -euo pipefail
build=$1 src=$2 emu=$3 cc=$4 generator=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log"; fail "cmake --install"; }

# --- what was installed ------------------------------------------------------
lib=$(dirname "$(find "$prefix" -name 'libvantrel.so' | head -n1)")
[ -d "$lib" ] || fail "no libvantrel.so installed"
libdir=${lib#"$prefix"/}
version=$(sed -n 's/^Version: //p' "$lib/pkgconfig/vantrel.pc")
major=${version%%.*}
[ "$(readlink "$lib/libvantrel.so")" = "libvantrel.so.$major" ] || fail "libvantrel.so link"
[ "$(readlink "$lib/libvantrel.so.$major")" = "libvantrel.so.$version" ] || fail "SONAME link"
readelf -d "$lib/libvantrel.so.$version" | grep -q "SONAME.*\[libvantrel.so.$major\]" ||
    fail "SONAME"
expected=$(printf '%s\n' bin/vantrel bin/vantrel-emu include/vantrel.h include/vantrel.hpp "$libdir/libvantrel.so" \
    "$libdir/libvantrel.so.$major" "$libdir/libvantrel.so.$version" \
    "$libdir/cmake/vantrel/vantrelConfig.cmake" "$libdir/cmake/vantrel/vantrelConfigVersion.cmake" \
    "$libdir/cmake/vantrel/vantrelTargets.cmake" "$libdir/pkgconfig/vantrel.pc" \
    lib/udev/rules.d/70-vantrel.rules share/doc/libvantrel$major/examples/70-vantrel-group.rules.example \
    share/man/man1/vantrel.1.gz share/man/man1/vantrel-emu.1.gz share/bash-completion/completions/vantrel \
    share/vantrel/csharp/Vantrel.cs share/vantrel/csharp/VantrelReader.cs \
    share/vantrel/csharp/Vantrel.dll.config share/vantrel/wireshark/vantrel.lua | sort)
# The per-configuration targets file is named after the build type; the
# reference manual's pages are checked below.
html=share/doc/libvantrel-dev/html
installed=$(cd "$prefix" && find . \( -type f -o -type l \) ! -name 'vantrelTargets-*.cmake' |
    sed 's|^\./||' | grep -v "^$html/" | sort)
[ "$installed" = "$expected" ] || {
    diff <(echo "$expected") <(echo "$installed") >&2 || true
    fail "installed files (- expected, + installed)"; }
grep -q "^prefix=$prefix\$" "$lib/pkgconfig/vantrel.pc" || fail "vantrel.pc prefix"
rules=$prefix/lib/udev/rules.d/70-vantrel.rules
for pid in 2330 2331 2332; do
    grep -Eq "^SUBSYSTEM==\"usb\", ATTRS\{idVendor\}==\"2e3c\", ATTRS\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"\$" \
        "$rules" || fail "udev rule for 2e3c:$pid"
done
# The group rule for machines with no one at a seat matches what the uaccess
# rule matches, line by line.
diff <(sed -n 's/, TAG+="uaccess"$//p' "$rules") \
    <(sed -n 's/, MODE="0660", GROUP="plugdev"$//p' \
        "$prefix/share/doc/libvantrel$major/examples/70-vantrel-group.rules.example") >&2 ||
    fail "the group rule example and the uaccess rule match different devices"
for page in index.html group__link.html group__threads.html; do
    [ -f "$prefix/$html/$page" ] || fail "no $html/$page"
done
gzip -t "$prefix/share/man/man1/vantrel.1.gz" || fail "manual page not gzip"
echo "installed: $(echo "$installed" | wc -l) files and the manual's $(ls "$prefix/$html" | wc -l), version $version"

# --- a host built with find_package ------------------------------------------
cmake -S "$src/tests/tools/host" -B "$work/cmake-host" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "configure the find_package host"; }
cmake --build "$work/cmake-host" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "build the find_package host"; }

# --- a host built with pkg-config --------------------------------------------
export PKG_CONFIG_PATH=$lib/pkgconfig
pkg-config --print-requires-private vantrel | grep -q '^libusb-1.0' ||
    fail "libusb-1.0 not a private requirement"
pkg-config --libs vantrel | grep -q -- '-lusb-1.0' && fail "libusb-1.0 in the public libs"
# shellcheck disable=SC2046
"$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic \
    "$src/tests/tools/host/host.c" -o "$work/pc-host" \
    $(pkg-config --cflags --libs vantrel) -pthread -Wl,-rpath,"$lib" ||
    fail "build the pkg-config host"

# --- both hosts and the installed tool on the emulated reader ----------------
check_host() { # name, binary
    local log=$work/$1.out
    "$emu" -- "$2" >"$log" 2>&1 || { cat "$log"; fail "$1 host exit code"; }
    for line in "host: connected 2331" "host: answer cmd 0x21 payload 70696e67" \
                "host: answer cmd 0x22 payload 7e" "host: debug write 0" \
                "host: progress 0, empty update -1" "host: stop 0, state -1" \
                "wcid_device_connect" "wcid_device_close"; do
        grep -qx "$line" "$log" || { cat "$log"; fail "$1 host: no line '$line'"; }
    done
    echo "$1 host: ok"
}
check_host find_package "$work/cmake-host/host"
check_host pkg-config "$work/pc-host"
"$emu" -- "$work/cmake-host/host_cxx" >"$work/cxx.out" 2>&1 || { cat "$work/cxx.out"; fail "c++ host exit code"; }
for line in "c++ host: connected 2331" "c++ host: answer 0x21 ping" "c++ host: stopped, state -1"; do
    grep -qxF "$line" "$work/cxx.out" || { cat "$work/cxx.out"; fail "c++ host: no line '$line'"; }
done
grep -q "^c++ host: error 6: write: [a-z]" "$work/cxx.out" || { cat "$work/cxx.out"; fail "c++ host: no error"; }
echo "c++ host: ok"
# The installed tool under the installed emulator, which a host developer's
# walk-through uses as it is.
"$prefix/bin/vantrel-emu" -- "$prefix/bin/vantrel" --quiet status >"$work/tool.out" 2>&1 ||
    { cat "$work/tool.out"; fail "installed tool"; }
grep -qx "connected: run mode (2e3c:2331)" "$work/tool.out" ||
    { cat "$work/tool.out"; fail "installed tool output"; }
# A reader this user may not open: the installed tool names the rule installed
# with it, unless udev has one already.
rule_said="sudo cp $rules /etc/udev/rules.d/ && "
for dir in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
    [ -r "$dir/70-vantrel.rules" ] && { rule_said="the udev rule $dir/70-vantrel.rules is installed: "; break; }
done
rc=0
"$emu" --quiet --deny-open -- "$src/tests/tools/without_dac_override.sh" "$prefix/bin/vantrel" \
    status --wait 1 >"$work/access.out" 2>&1 || rc=$?
if [ "$rc" -eq 77 ] && grep -q "^without_dac_override: skipped" "$work/access.out"; then
    cat "$work/access.out" # the access case can't be made here
else
    [ "$rc" -eq 8 ] && grep -qF "$rule_said" "$work/access.out" ||
        { cat "$work/access.out"; fail "installed tool, access denied: exit $rc, no '$rule_said'"; }
fi
echo "installed tool: ok"
