#!/usr/bin/env bash
# A reader that another program holds: the tool names its port and the
# program (this shell, which keeps the device node open).  Run under
# vantrel-emu --refuse-claim.
# Usage: busy_holder_test.sh VANTREL
set -euo pipefail
tool=$1
address=$("$tool" -q list --json | sed -n 's/.*"address":\([0-9]*\).*/\1/p')
[ -n "$address" ] || { echo "FAIL: no reader listed" >&2; exit 1; }
node=$(printf /dev/bus/usb/250/%03d "$address")
exec 3<"$node"
rc=0
out=$("$tool" -q status --wait 1) || rc=$?
# The emulator serves the node and has it open too.
want="a reader is attached but another program holds the reader at port 250-1 \\(.*pid $$, bash.*\\): close that program, or choose another reader with --device \\('vantrel list' shows them\\)"
[ "$rc" -eq 9 ] && grep -Eqx -- "$want" <<<"$out" || {
    echo "FAIL: exit $rc, output: $out" >&2
    echo "expected: $want" >&2
    exit 1
}
echo "ok: $out"
