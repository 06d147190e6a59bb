#!/usr/bin/env bash
# Capture files from the tool and from an unchanged host (VANTREL_CAPTURE),
# read back by capture-summary, and a replay that the tool follows or departs from.
# Usage: capture_test.sh VANTREL VANTREL_EMU
set -euo pipefail
tool=$1 emu=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --capture: the file is the owner's only, even where one was there before.
touch "$work/tool.pcapng" && chmod 0644 "$work/tool.pcapng"
"$emu" --quiet --answer 0x21=656d75 -- "$tool" --quiet --capture "$work/tool.pcapng" \
    send 0x21 01 --timeout 300 >/dev/null
[ "$(stat -c %a "$work/tool.pcapng")" = 600 ] || fail "capture file mode $(stat -c %a "$work/tool.pcapng")"
summary=$("$tool" capture-summary "$work/tool.pcapng")
for line in "capture of vantrel [0-9.]*, [0-9]* records" " *[0-9.]* link open: run mode \(2e3c:2331\)" \
    " *[0-9.]* to reader: frame cmd 0x21 len 1" " *[0-9.]* from reader: frame cmd 0x21 len 3" \
    " *[0-9.]* host gets frame cmd 0x21 len 3" " *[0-9.]* link closed: cancelled" \
    " *[0-9.]* capture ends: stopped, 0 records dropped"; do
    grep -Eqx -- "$line" <<<"$summary" || { echo "$summary" >&2; fail "no summary line: $line"; }
done

# VANTREL_CAPTURE: a host that knows nothing of captures is captured all the same.
VANTREL_CAPTURE="$work/env.pcapng" "$emu" --quiet --debug-echo -- "$tool" --quiet debug 01 02 03 \
    >/dev/null
# (Read whole first: grep -q would end the summary early, a failure under pipefail.)
summary=$("$tool" capture-summary "$work/env.pcapng")
grep -Eqx " *[0-9.]* debug to reader 3 bytes" <<<"$summary" ||
    fail "no debug write in the environment's capture"
[ "$(stat -c %a "$work/env.pcapng")" = 600 ] || fail "environment's capture file mode"
# Nothing but what it names: no other file in the folder.
[ "$(ls "$work" | sort | tr '\n' ' ')" = "env.pcapng tool.pcapng " ] || fail "files: $(ls "$work")"

# The replay: the same command follows the capture, another one departs.
"$emu" --replay "$work/tool.pcapng" -- "$tool" --quiet send 0x21 01 --timeout 300 \
    >"$work/out" 2>"$work/err" || fail "replayed send: $(cat "$work/err")"
grep -q "frame cmd 0x21 len 3" "$work/out" || fail "no answer from the replay"
grep -qx "vantrel-emu: replay: 1 of the capture's 1 writes matched" "$work/err" || fail "$(cat "$work/err")"
grep -q "departs" "$work/err" && fail "a following host reported as departing"
"$emu" --replay "$work/tool.pcapng" -- "$tool" --quiet send 0x22 01 --timeout 300 \
    >"$work/out" 2>"$work/err" && fail "a send the replay does not answer succeeded"
grep -qx "vantrel-emu: replay: the host departs from the capture at record [0-9]*: the host wrote on 0x01: 5a22010001a5; the capture has on 0x01: 5a21010001a5" \
    "$work/err" || fail "departure not reported: $(cat "$work/err")"

# Not a capture: exit code 3.
echo "not a capture" >"$work/bad"
rc=0
"$tool" capture-summary "$work/bad" 2>/dev/null || rc=$?
[ "$rc" -eq 3 ] || fail "capture-summary of a bad file: exit code $rc"
echo "capture: tool, environment, summary, replay: ok"
