#!/usr/bin/env bash
# A station: N emulated readers on one bus and N `vantrel flash --device PORT`
# processes at once, against one reader flashed alone.  Every image must
# arrive whole at its own reader, and every reader must restart exactly twice
# (into its boot loader and back): none is restarted by another's update.
# Prints the time of one, of N at once, and their ratio.
#   bench/station.sh [BUILD_DIR [N [IMAGE_BYTES]]]     (defaults: build 4 65536)
set -euo pipefail
dir=${1:-build} n=${2:-4} size=${3:-65536}
emu=$dir/emu/vantrel-emu tool=$dir/tools/vantrel/vantrel
[ -x "$emu" ] && [ -x "$tool" ] || { echo "station: build $dir first" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-station.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
head -c "$size" /dev/urandom >"$work/image.bin"

# flash_all READERS: every reader flashed at once; prints the seconds it took.
flash_all() {
    local readers=$1
    "$emu" --readers "$readers" --boot-reboot --save-image "$work/got-$readers.bin" -- \
        bash -c '
            tool=$1 image=$2 readers=$3 work=$4
            start=$(date +%s.%N)
            for k in $(seq 1 "$readers"); do
                # umockdev names the socket that carries uevents to a process
                # after the number of its netlink descriptor: processes with
                # the same number take each other'"'"'s uevents away.  A few more
                # open descriptors in each flash give each its own number.
                (for i in $(seq 1 $((10 * k))); do eval "exec $((2 + i))</dev/null"; done
                 exec "$tool" --quiet --device "250-$k" flash "$image") \
                    >"$work/flash-$readers-$k.out" 2>&1 &
            done
            failed=0
            for job in $(jobs -p); do wait "$job" || failed=1; done
            end=$(date +%s.%N)
            echo "$start $end" >"$work/time-$readers"
            exit "$failed"' station "$tool" "$work/image.bin" "$readers" "$work" \
        2>"$work/emu-$readers.err" || { cat "$work"/flash-"$readers"-*.out "$work/emu-$readers.err" >&2
                                        echo "station: a flash failed" >&2; exit 1; }
    for k in $(seq 1 "$readers"); do
        local got="$work/got-$readers.bin"
        [ "$readers" -gt 1 ] && got="$got.$k"
        cmp -s "$work/image.bin" "$got" || { echo "station: reader $k's image differs" >&2; exit 1; }
        grep -q "reader $k: port 250-$k, serial number VT[0-9]*, 2 restarts" "$work/emu-$readers.err" ||
            [ "$readers" -eq 1 ] || { echo "station: reader $k did not restart exactly twice" >&2
                                      grep "restarts" "$work/emu-$readers.err" >&2; exit 1; }
    done
    awk '{ printf "%.2f\n", $2 - $1 }' "$work/time-$readers"
}

one=$(flash_all 1)
many=$(flash_all "$n")
echo "image $size bytes: one reader alone ${one} s, $n readers at once ${many} s," \
     "ratio $(awk -v a="$many" -v b="$one" 'BEGIN { printf "%.2f", a / b }')"
