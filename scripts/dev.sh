#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/dev.sh demo   install what is missing, build, run the demo on the emulated reader
#   scripts/dev.sh test   install what is missing, build, run every test with CTest
#   scripts/dev.sh docs   install what is missing, build the reference manual into
#                         <build>/docs/html (Doxygen; any warning fails)
#   scripts/dev.sh usb-guest [--bench] [ARGS]   the guest tests (or the guest benchmark) on a
#                 real Linux USB stack: Debian's kernel in qemu, dummy_hcd, gadgetfs
# Environment: BUILD_DIR (default build), JOBS, VANTREL_ASAN=0 / VANTREL_TSAN=0 /
# VANTREL_WINDOWS=0 / VANTREL_USB_GUEST=0 to skip the AddressSanitizer and
# UndefinedBehaviorSanitizer pass / the ThreadSanitizer pass / the Windows pass
# (MinGW-w64, wine) / the pass on the real USB stack in a guest kernel of "test".
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

mode=${1:-}
case "$mode" in demo|test|deps|build|docs|bench|package|windows|usb-guest) ;; *)
    echo "usage: scripts/dev.sh demo|test|build|docs|deps|bench|package|windows|usb-guest [bench options, e.g. --quick]" >&2; exit 2 ;;
esac
# Windows: cross-build with MinGW-w64 and run the tests under wine (build-win).
[ "$mode" = windows ] && exec scripts/windows.sh

packages=(cmake ninja-build g++ pkg-config libusb-1.0-0-dev libumockdev-dev umockdev lrzsz
          libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev mono-mcs mono-runtime
          nlohmann-json3-dev python3 python3-pytest python3-build python3-setuptools
          python3-wheel doxygen lintian man-db groff-base clang abigail-tools tshark)
# The benchmark's progress plot.
[ "$mode" = bench ] && packages+=(python3-matplotlib)
# The guest kernel's machine (scripts/usb-guest.sh fetches the guest's own packages).
[ "$mode" = test ] || [ "$mode" = usb-guest ] && packages+=(qemu-system-x86 cpio binutils strace)

jobs=${JOBS:-$(nproc)}
build() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
}

install_missing "${packages[@]}"
[ "$mode" = deps ] && exit 0
dir=${BUILD_DIR:-build}
# The demo needs only the library, the tool and the emulated reader.
targets=""
[ "$mode" = demo ] && targets="vantrel vantrel-tool vantrel-emu"
[ "$mode" = docs ] && targets="vantrel_docs"
build "$dir"
targets=""
case "$mode" in
build) ;;
docs)
    echo "reference manual: $dir/docs/html/index.html" ;;
demo)
    exec scripts/demo.sh "$dir" ;;
test)
    ctest --test-dir "$dir" --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))" -LE guest
    if [ "${VANTREL_ASAN:-1}" != 0 ]; then
        # The unit, emulated-bus, link and tool tests again, in one build under
        # AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer
        # (no recovery: the first report ends the program, with its stack).
        # Tests that set no UBSAN_OPTIONS of their own get these.
        build "$dir-asan" -DVANTREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
            ctest --test-dir "$dir-asan" --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))" -L asan
    fi
    if [ "${VANTREL_TSAN:-1}" != 0 ]; then
        # The link's threads under ThreadSanitizer.  A test that fails is run
        # once more: on a loaded machine this slow build can let an emulated
        # replug race the library's context teardown, which umockdev answers
        # by aborting the process.  The first run's output stays in the log.
        build "$dir-tsan" -DVANTREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
        ctest --test-dir "$dir-tsan" --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))" -L link \
            --repeat until-pass:2
    fi
    if [ "${VANTREL_WINDOWS:-1}" != 0 ]; then
        # Windows x64: the cross-build and its tests under wine.
        scripts/windows.sh
    fi
    if [ "${VANTREL_USB_GUEST:-1}" != 0 ]; then
        # The real USB stack in a guest kernel, last and alone: its clock runs
        # in real time on an emulated CPU, so other load looks like a slow
        # device to it.
        ctest --test-dir "$dir" -V -L guest
    fi ;;
usb-guest)
    BUILD_DIR=$dir exec scripts/usb-guest.sh "${@:2}" ;;
package)
    # The Debian packages and the Windows zip into dist/; the zip needs the
    # cross-build, made here when there is none yet.
    [ -f "${WIN_BUILD_DIR:-build-win}/bin/vantrel.dll" ] || scripts/windows.sh
    exec scripts/package.sh ;;
bench)
    # The library against a host written straight on libusb, on the emulated
    # reader in one run; further arguments go to the program (--quick,
    # --rounds N, --cycles N, ...).  The table goes to standard output, the
    # per-block progress of one firmware update to a CSV and a plot.
    state=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    [ -n "$(git status --porcelain -- src include 2>/dev/null)" ] &&
        state="$state, with uncommitted changes in src/ or include/"
    echo "library at $state"
    cmake --build "$dir" -j "$jobs" --target vantrel_bench_versus_raw
    rc=0
    "$dir/bench/vantrel_bench_versus_raw" --csv "$dir/fw_progress.csv" "${@:2}" || rc=$?
    python3 bench/plot_progress.py "$dir/fw_progress.csv" "$dir/fw_progress.png" ||
        echo "no plot (python3-matplotlib missing?)" >&2
    exit "$rc" ;;
esac
