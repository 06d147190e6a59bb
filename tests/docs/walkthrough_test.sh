#!/usr/bin/env bash
# The README's walk-through for a host developer, step by step as a user
# types it: examples/myhost.cpp built against this build tree, run under
# vantrel-emu, the reader driven with `vantrel-emu ctl` (a frame, a debug
# packet, unplug and plug, a stream), then flashed, and refused by its boot
# loader.  The README quotes the program as it is.  (The library reports a
# flash done only when the boot loader acknowledged every block.)
# Usage: walkthrough_test.sh SOURCE_DIR BUILD_DIR CXX
set -uo pipefail
src=$1 build=$2 cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-walk.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -qxF "$(head -n 1 "$src/examples/myhost.cpp")" "$src/README.md" &&
    python3 - "$src/README.md" "$src/examples/myhost.cpp" <<'PY' || fail "README does not quote examples/myhost.cpp"
import sys
readme, program = (open(p).read() for p in sys.argv[1:])
sys.exit(0 if f"```cpp\n{program}```\n" in readme else 1)
PY

lib=$(dirname "$(readlink -f "$build/src/libvantrel.so")")
"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic "$src/examples/myhost.cpp" -I"$src/include" \
    -L"$lib" -lvantrel -Wl,-rpath,"$lib" -o "$work/myhost" || fail "build myhost"
emu=$build/emu/vantrel-emu
head -c 20000 /dev/urandom >"$work/fw.bin"
cd "$work"
# shellcheck disable=SC2016
"$emu" --quiet --boot-reboot -- bash -c '
    emu=$1
    ./myhost 8 >host.out &
    sleep 1
    $emu ctl frame 0x30 0102
    $emu ctl debug 68656c6c6f
    $emu ctl unplug
    sleep 1
    $emu ctl plug
    sleep 1
    $emu ctl stream 0x31 --rate 10 --count 3
    sleep 1
    kill %1
    wait
    ./myhost 1 fw.bin >flash.out
    $emu ctl boot refuse
    ./myhost 1 fw.bin >refused.out
' walkthrough "$emu" >"$work/ctl.out" 2>"$work/ctl.err" || { cat "$work/ctl.err"; fail "the walk-through failed"; }
in_order() { # file, lines (regex, whole line) that must come in this order
    local file=$1; shift
    python3 - "$file" "$@" <<'PY' || { cat "$file"; fail "$file: the lines are not there in order: $*"; }
import re, sys
lines = open(sys.argv[1]).read().splitlines()
at = 0
for want in sys.argv[2:]:
    while at < len(lines) and not re.fullmatch(want, lines[at]):
        at += 1
    if at == len(lines):
        sys.exit(1)
    at += 1
PY
}
in_order host.out "open: 2e3c:2331 at port 250-1, serial number VT0001" "frame 0x30: 01 02" \
    "debug: hello" "closed: the reader went away: .*" "open: 2e3c:2331 at port 250-1, .*" \
    "frame 0x31: 00 00 00 00" "frame 0x31: 01 00 00 00" "frame 0x31: 02 00 00 00"
in_order flash.out "open: 2e3c:2331 .*" "closed: the reader went away: .*" "open: 2e3c:2330 .*" \
    "flashed 20000 bytes"
in_order refused.out "flash failed: flash: the boot loader did not accept the firmware within the retries: .*"
echo "walk-through: ok"
