#!/usr/bin/env bash
# The bash completion of vantrel, sourced into this shell: commands, options,
# the arguments of help and flash, --device from the attached readers (run
# under vantrel-emu --readers 2: ports 250-1 and 250-2, serial numbers VT0001
# and VT0002), and no drift from the tool: every command of --help and every
# option of each command's usage line completes.  With --hostile, --device
# with readers whose serial numbers are the texts of
# tests/data/hostile_strings.txt: nothing of them runs, neither while
# completing nor when the completed line is run, and each is offered as
# itself.
# Usage: completion_test.sh COMPLETION VANTREL
#        completion_test.sh --hostile COMPLETION VANTREL VANTREL_EMU
set -euo pipefail
hostile=""
if [ "$1" = --hostile ] || [ "$1" = --hostile-inside ]; then
    hostile=$1
    shift
fi
completion=$1 tool=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ -n "$hostile" ]; then
    . "$(dirname "$0")/../data/hostile_strings.bash"
    hostile_load
fi
if [ "$hostile" = --hostile ]; then
    serials=()
    for text in "${hostile_texts[@]}"; do serials+=(--serial "$text"); done
    exec "$3" --quiet --readers "${#hostile_texts[@]}" "${serials[@]}" -- \
        "$0" --hostile-inside "$completion" "$tool"
fi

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
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-completion.XXXXXX")
trap 'rm -rf "$dir"' EXIT

if [ -n "$hostile" ]; then
    # Whatever a serial number would make a shell run, it would run here.
    cd "$dir"
    ports=() offered=()
    for k in $(seq 1 "${#hostile_texts[@]}"); do ports+=("250-$k"); done
    ran() { ls | grep '^pwned' || true; }
    # A word the completion offers, as the shell reads it when the line runs:
    # one word, the text itself.
    as_run() {
        local -a words
        eval "words=($1)"
        [ "${#words[@]}" -eq 1 ] || fail "'$1' is ${#words[@]} words on the command line"
        printf '%s' "${words[0]}"
    }
    # As an interactive shell runs it: no -e, no -u.
    complete_as_typed() {
        set +eu
        "$func" "$@"
        set -eu
    }
    COMP_WORDS=("$tool" status --device "") COMP_CWORD=3 COMPREPLY=()
    complete_as_typed vantrel "" --device
    [ -z "$(ran)" ] || fail "completing --device ran a command of a serial number: $(ran)"
    for reply in "${COMPREPLY[@]}"; do
        offered+=("$(as_run "$reply")")
    done
    [ -z "$(ran)" ] || fail "a completed --device ran a command of a serial number: $(ran)"
    # Each port and each serial number that holds no control character, as
    # it is; one with a control character at most with the library's '?'.
    for want in "${ports[@]}" "${hostile_texts[@]}"; do
        [[ $want == *[[:cntrl:]]* ]] && continue
        printf '%s\n' "${offered[@]}" | grep -qxF -- "$want" || fail "not offered: '$want'"
    done
    for word in "${offered[@]}"; do
        [[ $word == *[[:cntrl:]]* ]] && fail "offered with a control character: '$word'"
    done
    [ "${#offered[@]}" -le $(( 2 * ${#hostile_texts[@]} )) ] || fail "more words than readers"
    # The word typed so far is a plain prefix, no pattern.
    for cur in '$(' '*' 'VT?' 'a\ b' '`'; do
        COMP_WORDS=("$tool" --device "$cur") COMP_CWORD=2 COMPREPLY=()
        complete_as_typed vantrel "$cur" --device
        for reply in "${COMPREPLY[@]+"${COMPREPLY[@]}"}"; do
            word=$(as_run "$reply")
            [[ $word == "$cur"* || $reply == "$cur"* ]] || fail "'$cur' completed to '$word'"
        done
        [ "${#COMPREPLY[@]}" -eq 1 ] || fail "'$cur': ${#COMPREPLY[@]} words, expected one"
    done
    [ -z "$(ran)" ] || fail "a command of a serial number ran: $(ran)"
    echo "completion: --device with ${#hostile_texts[@]} hostile serial numbers: ok"
    exit 0
fi

expect "" status --wait ""
# A file for flash.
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
