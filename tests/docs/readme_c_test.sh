#!/usr/bin/env bash
# The README's C programs (its ```c blocks that hold a main()) build without a
# warning under -std=c99 -pedantic and link against the library of this build.
# Usage: readme_c_test.sh README INCLUDE_DIR LIBRARY C_COMPILER
set -euo pipefail
readme=$1 include=$2 library=$3 cc=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-readme-c.XXXXXX")
trap 'rm -rf "$work"' EXIT
awk -v dir="$work" '/^```c$/ { n++; f = dir "/example" n ".c"; next }
                    /^```$/ { f = ""; next }
                    f { print > f }' "$readme"
built=0
for f in "$work"/example*.c; do
    grep -q "int main" "$f" || continue
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" "$f" "$library" -pthread \
        -o "${f%.c}" || { cat -n "$f"; echo "FAIL: $(basename "$f") does not build cleanly" >&2; exit 1; }
    built=$((built + 1))
done
[ "$built" -ge 2 ] || { echo "FAIL: only $built C programs found in $readme" >&2; exit 1; }
echo "README: $built C programs build under -std=c99 without a warning"
