#!/usr/bin/env bash
# A short tour of vantrel on the emulated reader (no hardware needed):
#   1. the reader connects               vantrel status
#   2. a command and its answer          vantrel send
#   3. a firmware update with progress   vantrel flash (restart into the boot
#                                        loader, YMODEM, restart into run mode)
#   4. the boot loader's copy of the image is compared with the original
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
emu=$dir/emu/vantrel-emu
for f in "$emu" "$dir/tools/vantrel/vantrel"; do
    [ -x "$f" ] || { echo "demo: FAILED: $f is missing (build first: scripts/dev.sh build)"; exit 1; }
done
tool_dir=$(cd "$dir/tools/vantrel" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$(date +%s%N)
head -c 65536 /dev/urandom >"$work/firmware.bin"

# The emulated reader: it answers command 0x21 with the payload "emu 1.0",
# and after a complete update restarts from its boot loader into run mode.
# It lives as long as the one shell below, which runs the tool four times;
# --quiet keeps the library's own diagnostic lines out of the tour.
PATH=$tool_dir:$PATH "$emu" --answer 0x21=656d7520312e30 --boot-reboot \
    --save-image "$work/received.bin" -- bash -c '
    set -e
    step() { printf "\n\$ %s\n" "$*"; "$@"; }
    step vantrel --quiet status
    step vantrel --quiet send 0x21 01 --timeout 300
    cd "$(dirname "$1")"
    step vantrel --quiet flash firmware.bin
    step vantrel --quiet status
' demo "$work/firmware.bin"
rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))

echo
if [ "$rc" -ne 0 ]; then
    echo "demo: FAILED: a vantrel command ended with exit code $rc (see above)"
    exit 1
fi
if ! cmp -s "$work/firmware.bin" "$work/received.bin"; then
    echo "demo: FAILED: the image the boot loader received differs from firmware.bin"
    exit 1
fi
# CRC-32 of the image, the figure in the boot loader's summary above (gzip
# ends its output with it, little endian).
crc=$(gzip -c <"$work/firmware.bin" | tail -c 8 | od -An -tx4 -N4 | tr -d ' ')
printf 'demo: OK: reader found, command answered, 64 KiB image flashed and received identical (crc32 %s) in %d.%d s\n' \
    "$crc" $((ms / 1000)) $((ms % 1000 / 100))
