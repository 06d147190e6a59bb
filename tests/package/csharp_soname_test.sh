#!/usr/bin/env bash
# A C# program on mono with only the runtime package's library on the loader
# path: a folder with libvantrel.so.0 (a copy of the built library under its
# soname) and no libvantrel.so link.
#   csharp_soname_test.sh EMU MONO LIBRARY CONFIG ASSEMBLY EXE [EMU OPTIONS...]
# EXE (and ASSEMBLY, the one that holds the declarations, when it is another
# file) run from a folder of their own: first without CONFIG, where
# DllImport("vantrel") must not find the library (so nothing else on the path
# provides it), then with CONFIG beside ASSEMBLY as ASSEMBLY.config, under the
# emulated reader, where EXE must pass.
set -euo pipefail
emu=$1 mono=$2 library=$3 config=$4 assembly=$5 exe=$6
shift 6
work=$(mktemp -d "${TMPDIR:-/tmp}/csharp-soname.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib" "$work/app"
cp "$library" "$work/lib/libvantrel.so.0"
cp "$exe" "$work/app/"
[ "$assembly" = "$exe" ] || cp "$assembly" "$work/app/"
app=$work/app/$(basename "$exe")
export LD_LIBRARY_PATH=$work/lib

if [ -n "$(find "$work/lib" -name 'libvantrel.so')" ]; then
    echo "FAIL: an unversioned libvantrel.so in $work/lib"
    exit 1
fi
rc=0
"$mono" "$app" >"$work/without.log" 2>&1 || rc=$?
if [ "$rc" -eq 0 ] || ! grep -q "DllNotFoundException" "$work/without.log"; then
    echo "FAIL: without $(basename "$config") the program found the library (exit $rc):"
    cat "$work/without.log"
    exit 1
fi
echo "ok: without the dllmap, DllImport(\"vantrel\") finds no libvantrel.so (exit $rc)"

cp "$config" "$work/app/$(basename "$assembly").config"
rc=0
"$emu" --quiet "$@" -- "$mono" "$app" || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "FAIL: with $(basename "$assembly").config the program failed (exit $rc)"
    exit 1
fi
echo "ok: with $(basename "$assembly").config it loads libvantrel.so.0 and passes"
