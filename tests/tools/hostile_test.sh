#!/usr/bin/env bash
# vantrel with the hostile texts of tests/data/hostile_strings.txt as the serial
# numbers of emulated readers and as the names of firmware files: the text
# output shows each of them escaped (no control byte, no line of its own),
# --json carries each exactly, and a shell runs nothing of them.
# Usage: hostile_test.sh CASE VANTREL_EMU VANTREL_TOOL PYTHON3
#   list   list and list --json with one reader for each text, status --device
#          with each text, each text as a command
#   flash  a file named after each text flashed to the boot loader, and a
#          missing one of each name refused
set -uo pipefail
case_name=$1 emu=$2 tool=$3 python=$4
. "$(dirname "$0")/../data/hostile_strings.bash"
hostile_load || exit 1
hostile_forged
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Whatever a text would make a shell run, it would run here.
cd "$work" || exit 1
failed=0
complain() { echo "FAIL: $*"; failed=1; }
# clean WHAT FILE...: the files hold clean output.
clean() {
    local what=$1 file problem
    shift
    for file in "$@"; do
        problem=$(hostile_unclean "$file")
        [ -z "$problem" ] || { complain "$what: $problem"; echo "--- $file:"; cat -A "$file"; }
    done
}

case $case_name in
list)
    serials=()
    for text in "${hostile_texts[@]}"; do serials+=(--serial "$text"); done
    n=${#hostile_texts[@]}
    "$emu" --quiet --readers "$n" "${serials[@]}" -- "$tool" list >list.out 2>list.err
    [ $? -eq 0 ] || complain "list: exit code not 0"
    clean list list.out list.err
    # The header and one line per reader, in port order: no text made a line.
    [ "$(wc -l <list.out)" -eq $((n + 1)) ] || complain "list: $(wc -l <list.out) lines for $n readers"
    for k in $(seq 1 "$n"); do
        grep -Eq "^250-$k +run mode +2e3c:2331  " list.out || complain "list: no line of reader 250-$k"
    done
    "$emu" --quiet --readers "$n" "${serials[@]}" -- "$tool" list --json >json.out 2>json.err
    [ $? -eq 0 ] || complain "list --json: exit code not 0"
    # Each serial number exactly as the reader reported it, or with the
    # bytes that are no printable ASCII the library replaced by '?'.
    if ! "$python" - json.out "${hostile_texts[@]}" <<'EOF'; then
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
texts = sys.argv[2:]
assert len(lines) == len(texts), f"{len(lines)} lines for {len(texts)} readers"
for line, text in zip(lines, texts):
    serial = json.loads(line)["serial"]
    got, sent = serial.encode(), text.encode("utf-8", "surrogateescape")
    replaced = len(got) == len(sent) and all(
        g == s or (g == ord("?") and (s < 0x20 or s >= 0x7f)) for g, s in zip(got, sent))
    assert serial == text or replaced, f"serial {serial!r} of {text!r}"
EOF
        complain "list --json: not the serial numbers"
    fi
    # A choice that is no reader's, named in the answer.
    for text in "${hostile_texts[@]}"; do
        "$emu" --quiet --no-plug -- "$tool" --device "$text" status --wait 0 >>device.out 2>>device.err
    done
    clean "--device" device.out device.err
    # A command line that quotes a text back.
    for text in "${hostile_texts[@]}"; do
        "$tool" "$text" >>usage.out 2>>usage.err
    done
    clean "a text as a command" usage.out usage.err
    [ "$(grep -c '^no reader connected as --device ' device.out)" -eq "$n" ] ||
        complain "--device: not one answer per choice" ;;
flash)
    k=0
    for text in "${hostile_texts[@]}"; do
        k=$((k + 1))
        head -c 1000 /dev/urandom >"./$text"
        "$emu" --quiet --pid 0x2330 --boot-reboot --save-image "received.$k" -- \
            "$tool" flash --wait 5 "./$text" >"flash.$k.out" 2>"flash.$k.err"
        [ $? -eq 0 ] || complain "flash ${hostile_names[k - 1]}: exit code not 0"
        cmp -s "./$text" "received.$k" || complain "flash ${hostile_names[k - 1]}: the image differs"
        grep -q "^vantrel: flash done: 1000 bytes in " "flash.$k.err" ||
            complain "flash ${hostile_names[k - 1]}: no flash done"
        clean "flash ${hostile_names[k - 1]}" "flash.$k.out" "flash.$k.err"
        # Refused before any reader is looked for.
        "$tool" flash "missing-$text" >"missing.$k.out" 2>"missing.$k.err"
        [ $? -eq 3 ] || complain "flash missing-${hostile_names[k - 1]}: exit code not 3"
        grep -q "^vantrel: cannot read missing-" "missing.$k.err" ||
            complain "flash missing-${hostile_names[k - 1]}: no reason"
        clean "flash missing-${hostile_names[k - 1]}" "missing.$k.out" "missing.$k.err"
    done
    # Text in UTF-8 is kept as it is; a byte that is no part of a UTF-8
    # character is escaped.
    for name in $'fw-\xc3\xa9\xe2\x82\xac.bin' $'fw-\xff\xc3.bin'; do
        : >"$name"
        "$tool" flash "$name" >/dev/null 2>utf8.err
        clean "flash of a UTF-8 name" utf8.err
        want="vantrel: $(printf '%s' "$name" | LC_ALL=C sed 's/\xff/\\xff/; s/\xc3\./\\xc3./') is empty: nothing to flash"
        grep -qxF -- "$want" utf8.err || complain "flash of a UTF-8 name: not '$want': $(cat utf8.err)"
    done ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac
# Nothing that a text would have made a shell do was done.
ls | grep -q '^pwned' && complain "a command of a text ran: $(ls | grep '^pwned')"
[ "$failed" -eq 0 ] || exit 1
echo "hostile $case_name: ok"
