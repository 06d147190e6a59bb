#!/usr/bin/env bash
# A C# program on mono with only the runtime package's library on the loader
# path: a folder with libvantrel.so.0 (a copy of the built library under its
# soname) and no libvantrel.so link.
#   csharp_soname_test.sh EMU MONO LIBRARY CONFIG ASSEMBLY EXE [EMU OPTIONS...]
# EXE (and ASSEMBLY, the one that holds the declarations, when it is another
# file) run from a folder of their own: first without CONFIG, where
# DllImport("vantrel") must not load that libvantrel.so.0 (it finds nothing, or
# a libvantrel.so the machine has installed), then with CONFIG beside ASSEMBLY
# as ASSEMBLY.config, under the emulated reader, where EXE must pass with that
# file loaded and no other (EXE checks VANTREL_LIBRARY).
set -euo pipefail
emu=$1 mono=$2 library=$3 config=$4 assembly=$5 exe=$6
shift 6
work=$(mktemp -d "${TMPDIR:-/tmp}/csharp-soname.XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(realpath "$work") # as the process's map of its files names it
mkdir "$work/lib" "$work/app"
cp "$library" "$work/lib/libvantrel.so.0"
cp "$exe" "$work/app/"
[ "$assembly" = "$exe" ] || cp "$assembly" "$work/app/"
app=$work/app/$(basename "$exe")
export LD_LIBRARY_PATH=$work/lib VANTREL_LIBRARY=$work/lib/libvantrel.so.0

if [ -n "$(find "$work/lib" -name 'libvantrel.so')" ]; then
    echo "FAIL: an unversioned libvantrel.so in $work/lib"
    exit 1
fi
rc=0
"$mono" "$app" >"$work/without.log" 2>&1 || rc=$?
if grep -q "DllNotFoundException" "$work/without.log"; then
    echo "ok: without the dllmap, DllImport(\"vantrel\") finds no libvantrel.so (exit $rc)"
elif [ "$rc" -ne 0 ] && grep -q "^FAIL: the library loaded from " "$work/without.log" &&
     ! grep -q "^FAIL: the library loaded from $work/lib/" "$work/without.log"; then
    echo "ok: without the dllmap, DllImport(\"vantrel\") takes the machine's libvantrel.so," \
         "not libvantrel.so.0 (exit $rc):"
    grep "^FAIL: the library loaded from " "$work/without.log"
else
    echo "FAIL: without $(basename "$config") the program found the library (exit $rc):"
    cat "$work/without.log"
    exit 1
fi

cp "$config" "$work/app/$(basename "$assembly").config"
rc=0
"$emu" --quiet "$@" -- "$mono" "$app" || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "FAIL: with $(basename "$assembly").config the program failed (exit $rc)"
    exit 1
fi
echo "ok: with $(basename "$assembly").config it loads libvantrel.so.0 and passes"
