#!/usr/bin/env bash
# Runs one command and checks its exit code and output lines.
# Usage: expect.sh [--exit N] [--out RE]... [--no-out RE]... [--err RE]... [--no-err RE]...
#                  -- COMMAND...
# Each RE (grep -E) must match a whole line of standard output (--out) or
# standard error (--err); --no-out and --no-err must match none.
set -uo pipefail
want_exit=0
outs=() no_outs=() errs=() no_errs=()
while [ $# -gt 0 ]; do
    case $1 in
    --exit) want_exit=$2; shift 2 ;;
    --out) outs+=("$2"); shift 2 ;;
    --no-out) no_outs+=("$2"); shift 2 ;;
    --err) errs+=("$2"); shift 2 ;;
    --no-err) no_errs+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "expect.sh: bad argument $1" >&2; exit 2 ;;
    esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-expect.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$@" >"$work/out" 2>"$work/err"
rc=$?
# A wrapper that cannot set up what the case needs skips it.
if [ "$rc" -eq 77 ] && grep -q "^without_dac_override: skipped" "$work/err"; then
    cat "$work/err"
    exit 77
fi
failed=0
complain() { echo "FAIL: $*"; failed=1; }
[ "$rc" -eq "$want_exit" ] || complain "exit code $rc, expected $want_exit"
for re in "${outs[@]+"${outs[@]}"}"; do
    grep -Eqx -- "$re" "$work/out" || complain "no stdout line matching: $re"
done
for re in "${no_outs[@]+"${no_outs[@]}"}"; do
    grep -Eqx -- "$re" "$work/out" && complain "a stdout line matches: $re"
done
for re in "${errs[@]+"${errs[@]}"}"; do
    grep -Eqx -- "$re" "$work/err" || complain "no stderr line matching: $re"
done
for re in "${no_errs[@]+"${no_errs[@]}"}"; do
    grep -Eqx -- "$re" "$work/err" && complain "a stderr line matches: $re"
done
if [ "$failed" -ne 0 ]; then
    echo "--- command: $*"
    echo "--- stdout:"; cat "$work/out"
    echo "--- stderr:"; cat "$work/err"
    exit 1
fi
echo "ok: $*"
