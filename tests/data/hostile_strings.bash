# The hostile texts of hostile_strings.txt for a bash test: source this file.
#   hostile_load          fills hostile_names and hostile_texts (the texts decoded)
#   hostile_forged        fills hostile_forged: each line that a text with a line
#                         feed or carriage return holds after it
#   hostile_unclean FILE  says (on standard output) what in FILE is not clean
#                         output: a control character other than the line feed
#                         (C0 and DEL bytes, C1 characters in UTF-8), or a
#                         line that begins with one of hostile_forged; nothing
#                         when FILE is clean

hostile_table=$(dirname "${BASH_SOURCE[0]}")/hostile_strings.txt

hostile_load() {
    hostile_names=() hostile_texts=()
    local name text decoded
    while IFS=$'\t' read -r name text; do
        [[ -z $name || $name == '#'* ]] && continue
        # The table's only escapes, \xHH and \\, are printf's too.
        printf -v decoded '%b' "$text"
        hostile_names+=("$name")
        hostile_texts+=("$decoded")
    done <"$hostile_table"
    [ "${#hostile_texts[@]}" -gt 0 ] || { echo "no cases in $hostile_table" >&2; return 1; }
}

hostile_forged() {
    hostile_forged=()
    local text
    for text in "${hostile_texts[@]}"; do
        if [[ $text == *[$'\n\r']* ]]; then
            hostile_forged+=("${text#*[$'\n\r']}")
        fi
    done
}

hostile_unclean() {
    local file=$1 forged
    local bad
    # C0 and DEL as bytes, C1 in UTF-8.
    bad=$(LC_ALL=C grep -naP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$file" | head -n 2 | od -An -c)
    [ -z "$bad" ] || echo "a control byte reaches the output:$bad"
    for forged in "${hostile_forged[@]}"; do
        if F=$forged awk 'index($0, ENVIRON["F"]) == 1 { found = 1 } END { exit !found }' "$file"; then
            echo "a line of its own begins with: $forged"
        fi
    done
}
