#!/usr/bin/env bash
# The bash completion of vantrel, sourced into this shell: commands, options,
# the arguments of help and flash, --device from the attached readers (run
# under vantrel-emu --readers 2: ports 250-1 and 250-2, serial numbers VT0001
# and VT0002), and no drift from the tool: every command of --help and every
# option of each command's usage line completes.
# Usage: completion_test.sh COMPLETION VANTREL
set -euo pipefail
completion=$1 tool=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck disable=SC1090
. "$completion"
func=$(complete -p vantrel | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[ -n "$func" ] || fail "no completion function registered for vantrel"

# complete WORD... : COMPREPLY for the command line "$tool WORD...", the last
# word the one being completed; the answers one a line, sorted.
complete_line() {
    COMP_WORDS=("$tool" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" vantrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}
expect() { # expected answers (one a line) -- words...
    local want=$1; shift
    local got
    got=$(complete_line "$@")
    [ "$got" = "$want" ] || fail "completing '$*': got '$(echo $got)', expected '$(echo $want)'"
}

expect status st
expect debug de
expect --json monitor --j
expect --timeout send 0x10 01 --ti
expect $'--quiet' --q
expect flash help fl
expect list --device 250-1 li
expect list -d VT0001 --verbose li
expect "" status --wait ""
# A file for flash.
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-completion.XXXXXX")
trap 'rm -rf "$dir"' EXIT
touch "$dir/firmware-1.bin"
expect "$dir/firmware-1.bin" flash "$dir/firm"
# The readers for --device.
expect $'250-1\n250-2' --device 250
expect $'VT0001\nVT0002' status --device VT
echo "completion: commands, options, help, flash, --device: ok"

# --- no drift from the tool's usage -------------------------------------------------
help=$("$tool" --help)
commands=$(echo "$help" | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p')
[ "$(echo "$commands" | wc -w)" -ge 5 ] || fail "commands not read from --help"
all=$(complete_line "")
for c in $commands; do
    echo "$all" | grep -qx "$c" || fail "command $c does not complete"
done
global=$(echo "$help" | sed -n '/^Options for every command:/,/^$/p' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
for o in $global; do
    complete_line -- | grep -qx -- "$o" || fail "global option $o does not complete"
done
for c in $commands; do
    [ "$c" = help ] && continue
    usage=$("$tool" "$c" --help | head -n1)
    offered=$(complete_line "$c" --)
    for o in $(echo "$usage" | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
        echo "$offered" | grep -qx -- "$o" || fail "$c: option $o does not complete ($usage)"
    done
done
echo "completion against the usage texts: $(echo "$commands" | wc -w) commands: ok"
