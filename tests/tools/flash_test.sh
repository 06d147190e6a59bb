#!/usr/bin/env bash
# vantrel flash against the emulated reader.
# Usage: flash_test.sh CASE VANTREL_EMU VANTREL_TOOL
#   ok        64 KiB through the restart into the boot loader and back; the
#             boot loader's copy is identical; progress lines checked
#   progress  progress lines with a short last block and a NAKed block
#   boot      the reader already in its boot loader: no restart command
#   badfile   empty, unreadable, too large, no regular file (/dev/zero, a named
#             pipe), name too long: refused before a byte is read, nothing sent
#   noreader  no reader: exit 1; a reader held by another program: exit 9
#   noboot    the reader never comes back in its boot loader, or its boot loader
#             never asks for the image: exit 4, and what to do
#   failed    the boot loader NAKs one block until the retries run out: exit 5
#   again     a reader left in its boot loader takes the next flash: after a
#             flash cancelled by SIGTERM, and after status and send
#   device    several readers: the one chosen by serial number (or port) is
#             updated through its boot loader, which has no serial number, and
#             back; no other reader is restarted or sent anything
set -uo pipefail
case_name=$1 emu=$2 tool=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-flash.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
complain() { echo "FAIL: $*"; failed=1; }
show() { for f in "$work"/*.out "$work"/*.err; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done; }

# run NAME EXPECTED_EXIT EMU_OPTIONS... -- TOOL_ARGS...  (the tool under "${wrap[@]}")
wrap=()
run() {
    local name=$1 want=$2; shift 2
    local emu_args=()
    while [ "$1" != -- ]; do emu_args+=("$1"); shift; done
    shift
    run_command "$name" "$want" "${emu_args[@]+"${emu_args[@]}"}" -- "${wrap[@]+"${wrap[@]}"}" "$tool" "$@"
}
# run_command NAME EXPECTED_EXIT EMU_OPTIONS... -- COMMAND...
run_command() {
    local name=$1 want=$2; shift 2
    "$emu" "$@" >"$work/$name.out" 2>"$work/$name.err"
    local rc=$?
    [ "$rc" -eq "$want" ] || complain "$name: exit code $rc, expected $want"
}
has() { grep -Eqx -- "$2" "$work/$1" || complain "$1: no line matching: $2"; }

# The progress lines of NAME: first 0, rising, one per block of SIZE (1024-byte
# blocks, the last one shorter), last SIZE.
check_progress() {
    local name=$1 size=$2
    local expected="" sent=0
    while :; do
        expected+="$sent/$size"$'\n'
        [ "$sent" -ge "$size" ] && break
        sent=$(( sent + 1024 < size ? sent + 1024 : size ))
    done
    local got
    got=$(sed -n 's|^progress \([0-9]*/[0-9]*\) bytes (\([0-9]*\)%).*|\1|p' "$work/$name.out")
    [ "$got"$'\n' = "$expected" ] || complain "$name: progress $(echo $got), expected $(echo $expected)"
    has "$name.out" "progress $size/$size bytes \(100%\) [0-9.]+ KiB/s"
}

case $case_name in
ok)
    head -c 65536 /dev/urandom >"$work/firmware.bin"
    run ok 0 --boot-reboot --save-image "$work/received.bin" -- flash "$work/firmware.bin"
    cmp -s "$work/firmware.bin" "$work/received.bin" || complain "the boot loader's copy differs"
    check_progress ok 65536
    has ok.err "filename = firmware.bin, filesize = 65536"
    has ok.err "vantrel: flashing firmware.bin \(65536 bytes\) to the reader in run mode \(2e3c:2331\)"
    has ok.err "vantrel: reader connected: boot loader \(2e3c:2330\)"
    has ok.err "vantrel: flash done: 65536 bytes in [0-9.]+ s"
    has ok.err "vantrel: the reader runs its firmware again: run mode \(2e3c:2331\)"
    has ok.err "vantrel-emu:   host cmd 0x40, 0 bytes payload "
    has ok.err "vantrel-emu: boot loader: .*firmware.bin.*65536.*ok" ;;
progress)
    # 4196 bytes: four 1024-byte blocks and a last one of 100 (a 128-byte block);
    # block 2 is NAKed once and sent again: still one line per acknowledged block.
    head -c 4196 /dev/urandom >"$work/fw4196.bin"
    run short 0 --save-image "$work/received.bin" --boot-fault data:nak:2 -- flash "$work/fw4196.bin"
    cmp -s "$work/fw4196.bin" "$work/received.bin" || complain "the boot loader's copy differs"
    check_progress short 4196
    # Exactly 1024 bytes: one block.
    head -c 1024 /dev/urandom >"$work/fw1024.bin"
    run one 0 -- flash "$work/fw1024.bin"
    check_progress one 1024 ;;
boot)
    head -c 3000 /dev/urandom >"$work/fw.bin"
    run boot 0 --pid 0x2330 --save-image "$work/received.bin" -- flash "$work/fw.bin"
    cmp -s "$work/fw.bin" "$work/received.bin" || complain "the boot loader's copy differs"
    check_progress boot 3000
    has boot.err "vantrel-emu: frames: 0 from the host \(0 malformed\), 0 answered"
    has boot.err "vantrel: the reader did not restart into run mode within 2.0 s \(boot loader \(2e3c:2330\)\)" ;;
badfile)
    : >"$work/empty.bin"
    run empty 3 -- flash "$work/empty.bin"
    has empty.err "vantrel: .*/empty.bin is empty: nothing to flash"
    run missing 3 -- flash "$work/missing.bin"
    has missing.err "vantrel: cannot read .*/missing.bin: No such file or directory"
    run directory 3 -- flash "$work"
    has directory.err "vantrel: cannot read .*: Is a directory"
    truncate -s 2147483648 "$work/huge.bin"
    run huge 3 -- flash "$work/huge.bin"
    has huge.err "vantrel: .*/huge.bin is too large: 2147483648 bytes \(at most 2147483647\)"
    # Endless, or waiting for a writer: refused without reading (a read of
    # /dev/zero would end at 2 GiB, a pipe's open never; 30 s catch either).
    wrap=(timeout -s KILL 30)
    run zero 3 -- flash /dev/zero
    has zero.err "vantrel: /dev/zero is not a regular file: only a file holding the image can be flashed"
    mkfifo "$work/pipe.bin"
    run pipe 3 -- flash "$work/pipe.bin"
    wrap=()
    has pipe.err "vantrel: .*/pipe.bin is not a regular file: .*"
    # 123 characters + NUL + "1000" = 128 bytes: one too many for the header.
    long=$(printf 'n%.0s' $(seq 123))
    head -c 1000 /dev/urandom >"$work/$long"
    run longname 3 -- flash "$work/$long"
    has longname.err "vantrel: the file name n+ is too long for the transfer header: at most 122 characters with a size of 1000 bytes"
    # 122 characters fit.
    mv "$work/$long" "$work/${long:1}"
    run fits 0 --save-image "$work/received.bin" -- flash "$work/${long:1}"
    cmp -s "$work/${long:1}" "$work/received.bin" || complain "the 122-character name's image differs"
    for name in empty missing directory huge zero pipe longname; do
        has "$name.err" "vantrel-emu: frames: 0 from the host \(0 malformed\), 0 answered"
        has "$name.err" "vantrel-emu: boot loader: .*not started.*"
    done ;;
noreader)
    head -c 1000 /dev/urandom >"$work/fw.bin"
    run noreader 1 --no-plug -- flash "$work/fw.bin" --wait 1
    has noreader.err "vantrel: no reader connected: plug the reader in"
    # Attached, but held by another program: said, and its own exit code.
    run busy 9 --refuse-claim -- flash "$work/fw.bin" --wait 1
    has busy.err "vantrel: a reader is attached but another program holds the reader at port 250-1( \(pid .*\))?: close that program.*" ;;
noboot)
    # The reader leaves on 0x40 and comes back only after the update gave up.
    head -c 1000 /dev/urandom >"$work/fw.bin"
    run noboot 4 --reboot-delay 20000 -- flash "$work/fw.bin"
    has noboot.err "vantrel: flash failed: the reader did not come back in its boot loader; replug the reader and flash again"
    # A boot loader that asks for an image once only, when it starts: the
    # first run of the tool saw its 'C', the flash after it waits in vain.
    run_command silent 4 --boot-single-c --pid 0x2330 -- \
        bash -c '"$1" status >/dev/null 2>&1; exec "$1" flash "$2"' - "$tool" "$work/fw.bin"
    has silent.err "vantrel: flash failed: the reader's boot loader did not ask for the image; replug the reader and flash again" ;;
failed)
    head -c 5000 /dev/urandom >"$work/fw.bin"
    run failed 5 --boot-fault data:nak:3:10 -- flash "$work/fw.bin"
    has failed.err "vantrel: flash failed: transfer failed after 2048 of 5000 bytes were acknowledged: the boot loader did not accept the firmware within the retries: check the cable.*" ;;
again)
    # Several runs of the tool on one emulated reader that stays in its boot
    # loader: a boot loader that asked for an image once (and was answered by
    # the first run's cancel, or seen by a run that sends no image) asks the
    # next run again.
    head -c 40000 /dev/urandom >"$work/big.bin"
    head -c 3000 /dev/urandom >"$work/fw.bin"
    cat >"$work/cancel-then-flash.sh" <<'EOS'
work=$1 tool=$2
"$tool" flash "$work/big.bin" >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 600); do
    grep -q '^progress 2048/' "$work/first.out" && break
    sleep 0.1
done
kill -TERM "$first"
wait "$first"
echo "first flash: exit $?" >"$work/first.rc"
exec "$tool" flash "$work/fw.bin"
EOS
    # Four packets a second from the reader: time to cancel mid-transfer.
    run_command cancel 0 --pacing 4 --pid 0x2330 --save-image "$work/received.bin" -- \
        bash "$work/cancel-then-flash.sh" "$work" "$tool"
    has first.rc "first flash: exit 11"
    has first.err "vantrel: flash cancelled after [0-9]+ of 40000 bytes were acknowledged"
    cmp -s "$work/fw.bin" "$work/received.bin" || complain "after a cancel: the boot loader's copy differs"
    check_progress cancel 3000
    for first in "status" "send 0x10 --wait 0.5"; do
        name=${first%% *}
        rm -f "$work/received.bin"
        run_command "$name" 0 --pid 0x2330 --save-image "$work/received.bin" -- \
            bash -c '"$1" $2 >/dev/null 2>&1; exec "$1" flash "$3"' - "$tool" "$first" "$work/fw.bin"
        cmp -s "$work/fw.bin" "$work/received.bin" || complain "after $name: the boot loader's copy differs"
        check_progress "$name" 3000
    done ;;
device)
    head -c 5000 /dev/urandom >"$work/fw.bin"
    for choice in VT0002 250-3; do
        k=${choice: -1}
        rm -f "$work"/received.bin.*
        run "device-$k" 0 --readers 3 --boot-reboot --save-image "$work/received.bin" -- \
            flash --device "$choice" "$work/fw.bin"
        cmp -s "$work/fw.bin" "$work/received.bin.$k" || complain "device $choice: reader $k's copy differs"
        [ "$(ls "$work"/received.bin.* 2>/dev/null | wc -l)" -eq 1 ] || complain "device $choice: another reader received an image"
        has "device-$k.err" "vantrel: reader connected: boot loader \(2e3c:2330\)"
        has "device-$k.err" "vantrel: the reader runs its firmware again: run mode \(2e3c:2331\)"
        has "device-$k.err" "vantrel-emu: reader $k: port 250-$k, serial number VT000$k, 2 restarts"
        for other in 1 2 3; do
            [ "$other" = "$k" ] && continue
            has "device-$k.err" "vantrel-emu: reader $other: port 250-$other, serial number VT000$other, 0 restarts"
            has "device-$k.err" "vantrel-emu: reader $other: frames: 0 from the host \(0 malformed\), 0 answered"
        done
        grep -q "readers are attached" "$work/device-$k.err" && complain "device $choice: warned of several readers"
    done ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac
[ "$failed" -eq 0 ] || { show; exit 1; }
echo "flash $case_name: ok"
