#!/usr/bin/env bash
# The manual page vantrel-emu(1): man formats it without a warning, every
# option of `vantrel-emu --help` and every request of `vantrel-emu ctl --help`
# has an entry of its own (a .TP tag line), and its header names the version.
# Usage: emu_man_test.sh MANPAGE VANTREL_EMU VERSION
set -euo pipefail
page=$1 emu=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || { echo "$warnings" >&2; fail "man warns about $page"; }

options=$("$emu" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
requests=$("$emu" ctl --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort -u)
[ "$(echo "$options" | wc -w)" -ge 20 ] && [ "$(echo "$requests" | wc -w)" -ge 8 ] ||
    fail "options or requests not read from the usage texts"
tags=$(awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' "$page" |
    sed -e 's/^\.[A-Z]* *//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g')
missing=()
for o in $options; do
    echo "$tags" | awk '{ print $1 }' | grep -qx -- "$o" || missing+=("option $o")
done
for r in $requests; do
    echo "$tags" | awk '{ print $1 }' | grep -qx -- "$r" || missing+=("request $r")
done
[ ${#missing[@]} -eq 0 ] || fail "no entry in $page for: ${missing[*]}"
grep -q "^\.TH VANTREL-EMU 1 [0-9-]* \"vantrel $version\"" "$page" || fail "$page is not of version $version"
echo "man page: $(echo "$options" | wc -w) options, $(echo "$requests" | wc -w) requests"
