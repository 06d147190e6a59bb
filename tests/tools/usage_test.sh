#!/usr/bin/env bash
# The tool's help and its refusals of bad command lines (no reader needed:
# each of these ends before the library starts).
# Usage: usage_test.sh VANTREL_TOOL [LIBRARY]
# With LIBRARY (glibc's loader), the tool must load that file, whatever else
# the machine has installed.
set -uo pipefail
tool=$1 library=${2:-}
failed=0
# expect EXIT REGEX(one line of stdout+stderr) ARGS...
expect() {
    local want=$1 re=$2; shift 2
    local output rc
    output=$("$tool" "$@" 2>&1)
    rc=$?
    if [ "$rc" -ne "$want" ] || ! grep -Eqx -- "$re" <<<"$output"; then
        echo "FAIL: vantrel $* -> exit $rc (expected $want), output:"
        echo "$output"
        failed=1
    fi
}

# Help: the tool's and each command's, with the exit codes.
expect 0 "Usage: vantrel \[--quiet \| --verbose\] \[--device PORT\|SERIAL\] COMMAND \[OPTIONS\] \[ARGS\]" --help
expect 0 "  -d, --device PORT\|SERIAL" --help
expect 0 "  4  flash: the reader did not come back in its boot loader" help
expect 0 "vantrel [0-9]+\.[0-9]+\.[0-9]+" --version
for cmd in status monitor send debug flash list; do
    expect 0 "Usage: vantrel $cmd.*" "$cmd" --help
    expect 0 "Usage: vantrel $cmd.*" help "$cmd"
    expect 0 "  6  send: the frame went out, but no answer came within --timeout" "$cmd" -h
done

# Bad command lines: exit 2.
expect 2 "vantrel: no command given; .*"
expect 2 "vantrel: unknown command frobnicate; .*" frobnicate
expect 2 "vantrel: unknown option --loud; .*" --loud status
expect 2 "vantrel: unknown option --bogus" status --bogus
expect 2 "vantrel: --quiet and --verbose exclude each other; .*" --quiet status --verbose
expect 2 "vantrel: option --wait needs a value" status --wait
expect 2 "vantrel: --wait: not a number of seconds from 0 to 3600: soon" status --wait soon
expect 2 "vantrel: --wait: not a number of seconds from 0 to 3600: 4000" status --wait=4000
expect 2 "vantrel: status takes no arguments" status now
expect 2 "vantrel: --count: not a positive number: 0" monitor --count 0
expect 2 "vantrel: send needs a command byte" send
expect 2 "vantrel: not a command byte \(0 to 255 or 0x00 to 0xff\): 0x100" send 0x100
expect 2 "vantrel: not a command byte \(0 to 255 or 0x00 to 0xff\): ten" send ten
expect 2 "vantrel: not hex bytes: 0 1 " send 0x10 0 1
expect 2 "vantrel: not hex bytes: 0g " send 0x10 0g
expect 2 "vantrel: --timeout: not a number of milliseconds: -5" send 0x10 --timeout -5
expect 2 "vantrel: too many bytes: 65531 \(at most 65530\)" send 0x10 "$(head -c 65531 /dev/zero | od -An -v -tx1 | tr -d ' \n')"
expect 2 "vantrel: debug needs the bytes to write, in hex" debug
expect 2 "vantrel: flash needs exactly one file" flash
expect 2 "vantrel: flash needs exactly one file" flash a.bin b.bin
expect 2 "vantrel: list takes no arguments" list all
expect 2 "vantrel: option --device needs a value" --device
expect 2 "vantrel: option --device needs a value" status --device
expect 2 "vantrel: --device needs a port \(\"1-4.2\"\) or a serial number" --device= status
expect 2 "vantrel: --device: a port or serial number has at most 63 characters: S{64}" status --device "$(printf 'S%.0s' $(seq 64))"

if [ -n "$library" ]; then
    loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$tool" | sed -n 's/^[[:space:]]*libvantrel\.so\.0 => \([^ ]*\) .*/\1/p')
    if [ "$(realpath -e -- "$loaded" 2>/dev/null)" != "$(realpath -e -- "$library")" ]; then
        echo "FAIL: the tool loads libvantrel.so.0 from '$loaded', not $library"
        failed=1
    fi
fi

[ "$failed" -eq 0 ] && echo "usage: ok"
exit "$failed"
