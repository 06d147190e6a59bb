#!/usr/bin/env bash
# The reference manual: Doxygen on the public header gives no warning (the
# Doxyfile fails on any, undocumented exports, enum values and struct fields
# included), every export and callback type is on the page of a group, and the
# groups a reader looks for are there.  Then the same configuration on a copy
# of the header with one undocumented export must fail and name it.
# Usage: doxygen_test.sh DOXYGEN DOXYFILE HEADER
set -euo pipefail
doxygen=$1 doxyfile=$2 header=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-doxygen.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

run() { # output dir, input header; the configuration's other settings kept
    { cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $1"; echo "INPUT = $2"; echo "WARN_LOGFILE ="; } |
        "$doxygen" - >"$1.out" 2>"$1.err"
}

mkdir "$work/good"
run "$work/good" "$header" || { cat "$work/good.err" >&2; fail "doxygen failed"; }
[ ! -s "$work/good.err" ] || { cat "$work/good.err" >&2; fail "doxygen warned"; }
html=$work/good/html
for group in link reasons writing firmware threads version; do
    [ -f "$html/group__$group.html" ] || { ls "$html" >&2; fail "no group page '$group'"; }
done
# Each exported function and callback type has its entry on a group page.
names=$(sed -n -e 's/^VANTREL_API[^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' \
               -e 's/^typedef [^(]*(\*\([a-z_0-9]*\)).*/\1/p' "$header")
[ "$(echo "$names" | wc -l)" -ge 20 ] || fail "too few declarations read from $header: $names"
for name in $names; do
    grep -l "class=\"memname\">[^<]*$name\b\|(\* *$name)" "$html"/group__*.html >/dev/null ||
        fail "$name is on no group page"
done
grep -q "delivery thread" "$html/group__threads.html" || fail "threads page without its text"
grep -q "href=\"group__threads.html\"" "$html/index.html" || fail "main page links no threads page"
echo "manual: $(ls "$html" | wc -l) files, $(echo "$names" | wc -l) declarations on group pages"

# An undocumented export is a failure that names it.
mkdir "$work/bad"
sed 's|^#endif /\* VANTREL_H \*/|VANTREL_API int32_t vantrel_undocumented_probe(void);\n&|' \
    "$header" >"$work/vantrel.h"
grep -q vantrel_undocumented_probe "$work/vantrel.h" || fail "no probe added to the copy"
if run "$work/bad" "$work/vantrel.h"; then
    fail "doxygen passed a header with an undocumented export"
fi
grep -q "vantrel_undocumented_probe" "$work/bad.err" ||
    { cat "$work/bad.err" >&2; fail "the warning does not name the undocumented export"; }
echo "an undocumented export fails the manual: ok"
