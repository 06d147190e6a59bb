#!/usr/bin/env bash
# vantrel-emu's control channel, as a host developer uses it: the tool's
# monitor is the host under test, `vantrel-emu ctl` drives two emulated
# readers.  Run under vantrel-emu --readers 2.
# Usage: emu_ctl_test.sh VANTREL_EMU VANTREL
set -uo pipefail
emu=$1 tool=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-ctl.XXXXXX")
monitor=
trap '[ -n "$monitor" ] && kill "$monitor" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
complain() { echo "FAIL: $*"; failed=1; }
ctl() { "$emu" ctl "$@" >"$work/ctl.out" 2>"$work/ctl.err"; }
# Waits up to 10 s for a line of FILE matching RE (grep -E, whole line).
wait_line() {
    local i
    for i in $(seq 1000); do
        grep -Eqx -- "$2" "$1" && return 0
        sleep 0.01
    done
    echo "--- $1:"; cat "$1"
    return 1
}
json='\{"time":"[-0-9T:.]+Z",'

# --- the readers -------------------------------------------------------------
ctl status || complain "status: exit $?"
diff <(printf '%s\n' "reader 1: port 250-1, plugged, 2e3c:2331, serial VT0001" \
    "reader 2: port 250-2, plugged, 2e3c:2331, serial VT0002") "$work/ctl.out" ||
    complain "status"

# --- frames, debug packets, a stream, unplug and replug, to a running host ---
"$tool" -q --device 250-1 monitor --json >"$work/mon.out" 2>"$work/mon.err" &
monitor=$!
wait_line "$work/mon.out" "$json\"type\":\"link\",\"identity\":\"run\",\"pid\":\"2331\"\}" ||
    complain "the host never saw the reader"
ctl status && grep -qx "reader 1: port 250-1, plugged, 2e3c:2331, serial VT0001, claimed by a program" \
    "$work/ctl.out" || complain "status with a host: $(cat "$work/ctl.out")"
ctl frame 0x21 c0ffee && grep -qx "frame 0x21 sent with 3 payload bytes" "$work/ctl.out" ||
    complain "frame: $(cat "$work/ctl.out" "$work/ctl.err")"
wait_line "$work/mon.out" "$json\"type\":\"frame\",\"cmd\":33,\"length\":3,\"payload\":\"c0ffee\"\}" ||
    complain "the frame did not reach the host"
ctl debug 68:69 || complain "debug: exit $?"
wait_line "$work/mon.out" "$json\"type\":\"debug\",\"length\":2,\"data\":\"6869\"\}" ||
    complain "the debug packet did not reach the host"
ctl stream 0x22 ab --rate 50 --count 3 || complain "stream: exit $?"
for k in 00 01 02; do
    wait_line "$work/mon.out" "$json\"type\":\"frame\",\"cmd\":34,\"length\":5,\"payload\":\"${k}000000ab\"\}" ||
        complain "stream frame $k"
done
# A stream until stopped: frames come until the stop, none after.
ctl stream 0x23 --rate 100 || complain "stream: exit $?"
wait_line "$work/mon.out" "$json\"type\":\"frame\",\"cmd\":35,.*\"payload\":\"05000000\"\}" ||
    complain "an endless stream"
ctl stream stop && grep -qx "stream of reader 1 stopped" "$work/ctl.out" || complain "stream stop"
sleep 0.3
n=$(grep -c '"cmd":35' "$work/mon.out")
sleep 0.3
[ "$(grep -c '"cmd":35' "$work/mon.out")" = "$n" ] || complain "frames after the stop"
ctl unplug && grep -qx "reader 1 unplugged" "$work/ctl.out" || complain "unplug"
wait_line "$work/mon.out" "$json\"type\":\"link\",\"identity\":\"none\".*" ||
    complain "the host did not see the unplug"
sleep 0.5 # the host closes its libusb context: a plug meanwhile would end it
ctl plug --pid 0x2332 && grep -qx "reader 1 plugged as 2e3c:2332" "$work/ctl.out" ||
    complain "plug as 0x2332"
wait_line "$work/mon.out" "$json\"type\":\"link\",\"identity\":\"run\",\"pid\":\"2332\"\}" ||
    complain "the host did not see the reader come back as 2332"
ctl replug --delay 500 --pid 0x2331 || complain "replug: exit $?"
wait_line "$work/mon.out" "$json\"type\":\"link\",\"identity\":\"run\",\"pid\":\"2331\"\}" ||
    complain "the host did not see the replug"
[ "$(grep -c '"identity":"none"' "$work/mon.out")" -ge 2 ] || complain "no close on the replug"

# --- two hosts whose uevent sockets clash: said when it happens ---------------
"$tool" -q --device 250-2 monitor >/dev/null 2>&1 &
second=$!
sleep 1.5
ctl unplug --reader 2 || complain "unplug reader 2: exit $?"
grep -q "^vantrel-emu: warning: the programs under this emulator listen for plugs and unplugs on one socket, event[0-9]* (2 programs): .*different number of open descriptors" \
    "$work/ctl.err" || complain "no warning of the shared uevent socket: $(cat "$work/ctl.err")"
kill "$second" "$monitor"
wait "$second" "$monitor" 2>/dev/null
monitor=
sleep 0.5
ctl plug --reader 2 || complain "plug reader 2: exit $?"
[ -s "$work/ctl.err" ] && complain "a warning with one host or none: $(cat "$work/ctl.err")"

# --- the boot loader refuses, cancels, accepts ---------------------------------
head -c 3000 /dev/urandom >"$work/fw.bin"
flash() { # expected exit code, a line of standard error (regex)
    local rc=0
    "$tool" -q --device 250-2 flash "$work/fw.bin" >"$work/flash.out" 2>"$work/flash.err" || rc=$?
    [ "$rc" -eq "$1" ] && grep -Eq -- "$2" "$work/flash.err" ||
        { complain "flash: exit $rc, expected $1 and '$2'"; cat "$work/flash.err"; }
    sleep 0.5
}
ctl boot refuse --reader 2 && grep -qx "reader 2's boot loader will refuse every block" "$work/ctl.out" ||
    complain "boot refuse"
flash 5 "did not accept the firmware within the retries"
ctl boot cancel --reader 2 || complain "boot cancel: exit $?"
flash 5 "the reader cancelled the firmware transfer"
ctl boot accept --reader 2 || complain "boot accept: exit $?"
flash 0 "."

# --- refusals ------------------------------------------------------------------
refused() { # exit code, message (regex), request...
    local want=$1 msg=$2 rc=0; shift 2
    ctl "$@" || rc=$?
    [ "$rc" -eq "$want" ] && grep -Eq -- "$msg" "$work/ctl.err" ||
        complain "ctl $*: exit $rc, expected $want and '$msg': $(cat "$work/ctl.err")"
}
refused 1 "unknown request bogus" bogus
refused 1 "no reader 3 \(there are 2\)" frame 0x21 --reader 3
refused 1 "reader 1 is plugged already" plug
refused 1 "odd number of hex digits" debug abc
refused 1 "stream CMD" stream 0x21
refused 1 "boot refuse\|cancel\|accept" boot maybe
rc=0
env -u VANTREL_EMU_CTL "$emu" ctl status >/dev/null 2>"$work/noenv.err" || rc=$?
[ "$rc" -eq 2 ] && grep -q "VANTREL_EMU_CTL is not set" "$work/noenv.err" ||
    complain "ctl without an emulator: exit $rc"
# A stream that ended by itself, left for the emulator's end to clean up
# (its exit status is this script's: it must end cleanly).
ctl stream 0x24 --rate 100 --count 2 || complain "a last stream: exit $?"
sleep 0.2
exit "$failed"
