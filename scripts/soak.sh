#!/usr/bin/env bash
# The soak, outside CI: the library against the emulated reader over many
# unplug/replug cycles, run mode and boot loader by turns (tests/soak/soak.cpp
# says what it checks).  About half a second a cycle: 1000 cycles take minutes.
#   scripts/soak.sh [CYCLES] [--fw-every N] [--rss-bound KIB] [--seed S]
# Environment: BUILD_DIR (default build; configured here when it is not yet), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
[ -f "$dir/CMakeCache.txt" ] ||
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target vantrel_soak
soak=$dir/tests/soak/vantrel_soak

# The umockdev preload from the process's start; in a sanitizer build the
# sanitizer's runtime comes first.
preload=libumockdev-preload.so.0
runtime=$(ldd "$soak" | sed -n 's/^[[:space:]]*lib[at]san\.so[^ ]* => \([^ ]*\) .*/\1/p' | head -n1)
[ -z "$runtime" ] || preload=$runtime:$preload
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp halt_on_error=1}
# A crashed run leaves its testbed here.
mkdir -p "$dir/soak-tmp"
TMPDIR=$PWD/$dir/soak-tmp LD_PRELOAD=$preload exec "$soak" "$@"
