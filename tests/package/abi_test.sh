#!/usr/bin/env bash
# The shared object against the ABI of the 0.2.0 release, and against the
# symbols file of the runtime package:
#  - abidiff between abi/libvantrel.so.0.abi (abidw of the 0.2.0 library) and
#    this build: an export removed, or a changed type of an export's
#    signature (a struct's layout, a parameter), fails; added exports and
#    harmless changes (an enumerator added) do not;
#  - dpkg-gensymbols against packaging/debian/libvantrel0/symbols: every
#    export listed there, and nothing exported that is not (a new export
#    needs its line, with the version that brings it);
#  - then the check itself: copies of the baseline altered as an
#    incompatible change would, an export gone and a struct's member moved,
#    must fail.
# The baseline was made from the 0.2.0 library (RelWithDebInfo) with
#   abidw --headers-dir include --drop-private-types --drop-undefined-syms \
#         --no-corpus-path --no-comp-dir-path --short-locs libvantrel.so.0.2.0
# Usage: abi_test.sh ABIDIFF BASELINE LIBRARY HEADERS_DIR SYMBOLS_FILE
set -euo pipefail
abidiff=$1 baseline=$2 library=$3 headers=$4 symbols=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

compare() { # baseline; prints the report, returns abidiff's status
    local rc=0
    "$abidiff" --no-added-syms --headers-dir2 "$headers" "$1" "$library" >"$work/report" 2>&1 || rc=$?
    cat "$work/report"
    return "$rc"
}

# The types come from the debug information (RelWithDebInfo, as dev.sh builds).
if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "skipped: $library has no debug information to compare types with"
    exit 77
fi
rc=0
compare "$baseline" || rc=$?
[ "$rc" -eq 0 ] || fail "the library's ABI is not compatible with 0.2.0 (abidiff status $rc, above)"
echo "abi: compatible with 0.2.0"

# Debian's own check of the symbols file: -c4 fails on any difference.
( cd "$work" && dpkg-gensymbols -plibvantrel0 -v0.0.0 -e"$library" -I"$symbols" -O/dev/null -c4 ) ||
    fail "the exports differ from $symbols (diff above)"
echo "symbols: the exports are those of $symbols"

# The check fails on an export the library no longer has...
sed "s/wcid_reader_list/wcid_reader_gone/g" "$baseline" >"$work/removed.abi"
rc=0
compare "$work/removed.abi" >"$work/removed.out" || rc=$?
[ $((rc & 8)) -ne 0 ] && grep -q "Removed function.*" "$work/removed.out" &&
    grep -q "wcid_reader_gone" "$work/removed.out" ||
    { cat "$work/removed.out"; fail "a removed export passed (status $rc)"; }
# ... and on a struct member that moved (wcid_reader_info's serial field).
sed "s/<data-member access='public' layout-offset-in-bits='288'>/<data-member access='public' layout-offset-in-bits='296'>/" \
    "$baseline" >"$work/moved.abi"
cmp -s "$baseline" "$work/moved.abi" && fail "the baseline has no member at offset 288 to move"
rc=0
compare "$work/moved.abi" >"$work/moved.out" || rc=$?
[ "$rc" -ne 0 ] && grep -q "'char serial\[64\]' offset changed" "$work/moved.out" ||
    { cat "$work/moved.out"; fail "a moved struct member passed (status $rc)"; }
# And the symbols check on a file that lacks an export.
grep -v "^ wcid_log_set@" "$symbols" >"$work/symbols"
( cd "$work" && dpkg-gensymbols -plibvantrel0 -v0.0.0 -e"$library" -I"$work/symbols" -O/dev/null -c4 \
    >/dev/null 2>&1 ) && fail "a symbols file without wcid_log_set passed"
echo "abi: the check fails on a removed export, a moved member and a missing symbol"
