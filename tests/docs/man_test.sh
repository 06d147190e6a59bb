#!/usr/bin/env bash
# The manual page vantrel(1): man formats it without a warning, and it can't
# drift from the tool: every command, option and exit code that the tool's
# usage texts print (vantrel --help, vantrel COMMAND --help) has an entry of
# its own (a .TP tag line), and its header names the tool's version.
# Usage: man_test.sh MANPAGE VANTREL
set -euo pipefail
page=$1 tool=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- formatting -----------------------------------------------------------------
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || { echo "$warnings" >&2; fail "man warns about $page"; }
echo "man: no warnings"

# --- the page against the usage texts ---------------------------------------------
help=$("$tool" --help)
commands=$(echo "$help" | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p')
[ "$(echo "$commands" | wc -w)" -ge 5 ] || { echo "$help" >&2; fail "commands not read from --help"; }
texts=$help
for c in $commands; do
    [ "$c" = help ] && continue # "help" takes a command, not options
    texts+=$'\n'$("$tool" "$c" --help) || fail "$tool $c --help"
done
long=$(echo "$texts" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
short=$(echo "$help" | grep -oE -- '^  -[a-z],' | tr -d ' ,' | sort -u)
codes=$(echo "$help" | sed -n '/^Exit codes:/,$s/^ *\([0-9][0-9]*\)  .*/\1/p')
[ -n "$long" ] && [ -n "$short" ] && [ "$(echo "$codes" | wc -w)" -ge 10 ] ||
    fail "options or exit codes not read from the usage texts"

# The tag line after each .TP, its font escapes and quotes dropped, "\-" as "-",
# one word a line.
tags=$(awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' "$page" |
    sed -e 's/^\.[A-Z]* *//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g')
words=$(echo "$tags" | tr ' ,[]|=' '\n' | sed '/^$/d' | sort -u)
missing=()
for c in $commands; do
    echo "$tags" | awk '{ print $1 }' | grep -qx -- "$c" || missing+=("command $c")
done
for o in $long $short; do
    echo "$words" | grep -qx -- "$o" || missing+=("option $o")
done
for code in $codes; do
    echo "$tags" | grep -qx -- "$code" || missing+=("exit code $code")
done
[ ${#missing[@]} -eq 0 ] || fail "no entry in $page for: ${missing[*]}"
version=$("$tool" --version | awk '{ print $2 }')
grep -q "^\.TH VANTREL 1 [0-9-]* \"vantrel $version\"" "$page" || fail "$page is not of version $version"
echo "man page: $(echo "$commands" | wc -w) commands, $(echo "$long $short" | wc -w) options," \
    "$(echo "$codes" | wc -w) exit codes, version $version"
