#!/usr/bin/env bash
# The library on a real Linux USB stack: Debian's kernel in qemu (TCG), its
# dummy_hcd host controller and gadget core, the reader as a user-space
# gadget (gadgetfs), the library and the stock libusb as on any host.  The
# benchmark's streams at the hosts' own pace come from a FunctionFS gadget
# (vantrel-ffs-stream, configfs), bound in turn with the gadgetfs one.
#   scripts/usb-guest.sh [--bench] [PROGRAM ARGS...]
#     (as scripts/dev.sh usb-guest [--bench] ...)
# Without --bench: the guest tests (build/tests/guest/vantrel_guest_test);
# further arguments go to them (e.g. --gtest_filter=...).  With --bench: the
# library against a raw libusb host on the gadget; arguments go to the bench.
# Fetches the guest's Debian packages (kernel, busybox-static, udev) into
# <build>/usb-guest/cache, builds an initramfs, boots it with a hard timeout
# and exits with the guest program's status; a guest that does not boot or
# hangs gives no result line and a non-zero exit.
# Environment: BUILD_DIR (build), JOBS, VANTREL_USB_GUEST_TIMEOUT (seconds, 540),
# VANTREL_USB_GUEST_MEM (MB, 1024), VANTREL_USB_GUEST_VERBOSE=1 (kernel and
# gadget diagnostics on the console).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

bench=0
if [ "${1:-}" = --bench ]; then
    bench=1
    shift
fi
dir=$(realpath -m "${BUILD_DIR:-build}")
jobs=${JOBS:-$(nproc)}
guest=$dir/usb-guest
cache=$guest/cache
timeout_s=${VANTREL_USB_GUEST_TIMEOUT:-540}
verbose=${VANTREL_USB_GUEST_VERBOSE:-0}
mkdir -p "$cache"

# qemu on the host; strings (binutils) reads the modules' dependencies.
install_missing qemu-system-x86 cpio binutils

# --- the guest's Debian packages --------------------------------------------------
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then
    [ "$(id -u)" -eq 0 ] && apt-get update -q || sudo apt-get update -q
    kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || { echo "usb-guest: no linux-image-amd64 in the package lists" >&2; exit 1; }
kver=${kpkg#linux-image-}
# udev's systemd-udevd needs the libsystemd-shared of its own version.
guest_packages=("$kpkg" busybox-static udev libsystemd-shared)
fetch=()
for p in "${guest_packages[@]}"; do
    v=$(apt-cache policy "$p" | awk '/Candidate:/ { print $2 }')
    v=${v#*:}
    ls "$cache/${p}_${v}_"*.deb >/dev/null 2>&1 || ls "$cache/${p}_"*"%3a${v}_"*.deb \
        >/dev/null 2>&1 || fetch+=("$p")
done
if [ ${#fetch[@]} -gt 0 ]; then
    echo "usb-guest: fetching ${fetch[*]}"
    for p in "${fetch[@]}"; do rm -f "$cache/${p}_"*.deb; done # older versions
    (cd "$cache" && apt-get download -q "${fetch[@]}")
fi
debs=$(ls "$cache"/*.deb | sort)
stamp=$(echo "$debs" | md5sum | cut -d' ' -f1)
tree=$cache/tree
if [ "$(cat "$tree/.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    for d in $debs; do dpkg-deb -x "$d" "$tree"; done
    echo "$stamp" >"$tree/.stamp"
fi
vmlinuz=$tree/boot/vmlinuz-$kver
[ -f "$vmlinuz" ] || { echo "usb-guest: no kernel $vmlinuz" >&2; exit 1; }

# --- the programs ---------------------------------------------------------------------
if [ $bench = 1 ]; then
    targets="vantrel vantrel-gadget vantrel-ffs-stream vantrel_guest_bench"
    program=bench/vantrel_guest_bench
else
    targets="vantrel vantrel-gadget vantrel_guest_test"
    program=tests/guest/vantrel_guest_test
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $targets

# --- the initramfs ------------------------------------------------------------------------
root=$guest/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,etc,lib/modules}
cp "$tree/bin/busybox" "$root/bin/busybox"

# The modules in load order, each after what it depends on (the modules'
# own depends= field: the package ships no modules.dep).  Built-in ones
# (configfs, ...) have no file and are skipped.
modtree=$tree/lib/modules/$kver
declare -A seen=()
order=()
add_module() {
    local m=$1 f dep
    [ -n "${seen[$m]:-}" ] && return 0
    seen[$m]=1
    f=$(find "$modtree" \( -name "$m.ko" -o -name "${m//_/-}.ko" -o -name "${m//-/_}.ko" \) |
        head -n 1)
    [ -n "$f" ] || return 0
    for dep in $(strings -a "$f" | sed -n 's/^depends=//p' | tr ',' ' '); do
        add_module "$dep"
    done
    order+=("$f")
}
for m in dummy_hcd gadgetfs libcomposite udc-core usb_f_fs; do add_module "$m"; done
: >"$root/modules.order"
for f in "${order[@]}"; do
    cp "$f" "$root/lib/modules/"
    basename "$f" >>"$root/modules.order"
done
grep -q dummy_hcd "$root/modules.order" || { echo "usb-guest: no dummy_hcd in $kver" >&2; exit 1; }

# Programs with their shared libraries, at the paths the host resolves them
# to (the test program finds the library by its build-tree RUNPATH).
# systemd-udevd is udevadm under another name (a symlink in the package).
udevadm=$tree/bin/udevadm
libpath=$tree/usr/lib/x86_64-linux-gnu/systemd:$tree/lib/x86_64-linux-gnu:$tree/usr/lib/x86_64-linux-gnu
copy_with_libs() { # file, destination in the guest
    local file=$1 dest=$2 lib
    mkdir -p "$root$(dirname "$dest")"
    cp -L "$file" "$root$dest"
    for lib in $(LD_LIBRARY_PATH=$libpath ldd "$file" | awk '/=> \// { print $3 } /^\t\// { print $1 }'); do
        if [ ! -e "$root$lib" ]; then
            mkdir -p "$root$(dirname "$lib")"
            cp -L "$lib" "$root$lib"
        fi
    done
}
prog_abs=$(realpath "$dir/$program")
copy_with_libs "$prog_abs" "$prog_abs"
copy_with_libs "$(realpath "$dir/emu/vantrel-gadget")" /bin/vantrel-gadget
copy_with_libs "$udevadm" /bin/udevadm
mkdir -p "$root/lib/systemd"
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
copy_with_libs "$(command -v rb)" /bin/rb
# The benchmark counts each host's system calls with strace (when there is one).
if [ $bench = 1 ] && command -v strace >/dev/null; then
    copy_with_libs "$(command -v strace)" /bin/strace
fi
[ $bench = 1 ] && copy_with_libs "$(realpath "$dir/emu/vantrel-ffs-stream")" /bin/vantrel-ffs-stream
# The library as the host loads it, next to the program's RUNPATH.
lib=$(ldd "$prog_abs" | awk '/libvantrel/ { print $3 }')
[ -n "$lib" ] && copy_with_libs "$lib" "$lib"
mkdir -p "$root/etc/udev"
echo 'udev_log=err' >"$root/etc/udev/udev.conf"

# The guest program's command line, quoted for the guest's shell.
{
    printf 'exec %q' "$prog_abs"
    [ $bench = 0 ] && printf ' %q' --gtest_color=no
    for a in "$@"; do printf ' %q' "$a"; done
    echo
} >"$root/run-program"

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin TMPDIR=/tmp HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# /tmp stays the initramfs's own (writable) folder: a build tree under /tmp
# is copied there at its host path, and a tmpfs mounted over it would hide it.
mount -t tmpfs tmpfs /run
[ "$verbose" = 1 ] || echo 1 >/proc/sys/kernel/printk
# udevd first: libusb (built with udev) hears of devices through it.
/lib/systemd/systemd-udevd --daemon || echo "usb-guest: no udevd"
for m in \$(cat /modules.order); do
    insmod /lib/modules/\$m || echo "usb-guest: insmod \$m failed"
done
mkdir -p /dev/gadget
mount -t gadgetfs gadgetfs /dev/gadget || echo "usb-guest: no gadgetfs"
# configfs: where the benchmark's FunctionFS gadget is made.
mount -t configfs configfs /sys/kernel/config || echo "usb-guest: no configfs"
echo "usb-guest: up in \$(cut -d' ' -f1 /proc/uptime) s, \$(nproc) CPUs"
[ "$verbose" = 1 ] && export VANTREL_GADGET_VERBOSE=1 VANTREL_RB_LOG=1
cd /tmp
sh /run-program
rc=\$?
echo "VANTREL-USB-GUEST-RESULT: exit \$rc"
sync
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$guest/initramfs.cpio"
echo "usb-guest: kernel $kver, initramfs $(du -m "$guest/initramfs.cpio" | cut -f1) MB"

# --- the run ----------------------------------------------------------------------------------
# TCG: the guest does not reach user space under KVM here.  Full speed comes
# from the gadget's descriptors (no high-speed configuration).
log=$guest/console.log
append="console=ttyS0 panic=-1 rdinit=/init"
[ "$verbose" = 1 ] || append="$append quiet loglevel=3"
# A busy machine looks like a slow device to the guest: the load goes with
# the figures.
[ $bench = 1 ] && echo "usb-guest: host load before: $(uptime)"
start=$(date +%s)
set +e
timeout -k 10 "$timeout_s" qemu-system-x86_64 -accel tcg -smp 2 -m "${VANTREL_USB_GUEST_MEM:-1024}" \
    -nographic -monitor none -no-reboot -nic none \
    -kernel "$vmlinuz" -initrd "$guest/initramfs.cpio" -append "$append" </dev/null |
    tr -d '\r' | tee "$log"
qemu_rc=${PIPESTATUS[0]}
set -e
took=$(($(date +%s) - start))
[ $bench = 1 ] && echo "usb-guest: host load after: $(uptime)"
result=$(sed -n 's/^VANTREL-USB-GUEST-RESULT: exit \([0-9]*\)$/\1/p' "$log" | tail -n 1)
if [ -z "$result" ]; then
    if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
        echo "usb-guest: FAILED: the guest hung, no result after ${timeout_s} s" >&2
    else
        echo "usb-guest: FAILED: the guest gave no result (qemu exit $qemu_rc): it did not boot or its program died; console in $log" >&2
    fi
    exit 1
fi
echo "usb-guest: guest program exit $result after ${took} s (qemu exit $qemu_rc)"
exit "$result"
