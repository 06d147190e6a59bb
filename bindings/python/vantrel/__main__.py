"""A small command line on the binding: ``python3 -m vantrel status|list|send|monitor|flash``.

The library's diagnostic lines go to standard error (none with --quiet);
standard output holds the results.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional

import vantrel
from vantrel._text import printable


def _mode(state: int) -> str:
    if state == vantrel.BOOT_LOADER:
        return f"boot loader (2e3c:{state:04x})"
    if state in (vantrel.RUN_MODE, vantrel.RUN_MODE_2):
        return f"run mode (2e3c:{state:04x})"
    return "not connected"


def _byte(text: str) -> int:
    value = int(text, 0)
    if not 0 <= value <= 0xFF:
        raise argparse.ArgumentTypeError(f"not a byte: {text}")
    return value


def _hex(parts: List[str]) -> bytes:
    return bytes.fromhex("".join(parts).replace(":", ""))


def _show(command: Optional[int], payload: bytes) -> None:
    stamp = time.strftime("%H:%M:%S")
    head = f"frame cmd 0x{command:02x}" if command is not None else "debug"
    print(f"{stamp} {head} len {len(payload)}: {payload.hex(' ')}", flush=True)


def _status(reader: vantrel.Reader, args: argparse.Namespace) -> int:
    try:
        state = reader.wait_connected(args.wait)
    except vantrel.Error as e:
        print(f"no reader connected: {printable(e.text)}")
        return 1
    print(f"connected: {_mode(state)}")
    info = reader.info
    if info is not None:
        print(f"reader: port {printable(info.port)}, "
              f"serial number {printable(info.serial) or '-'}")
    return 0


def _send(reader: vantrel.Reader, args: argparse.Namespace) -> int:
    reader.wait_connected(args.wait)
    reader.send(args.command, args.payload)
    answered = 0
    for frame in reader.frames(timeout=args.timeout / 1000):
        _show(frame.command, frame.payload)
        answered += 1
        if args.count and answered >= args.count:
            break
    if not answered:
        print(f"vantrel: no answer within {args.timeout} ms", file=sys.stderr)
        return 6
    return 0


def _monitor(reader: vantrel.Reader, args: argparse.Namespace) -> int:
    reader.wait_connected(args.wait)
    end = None if args.duration is None else time.monotonic() + args.duration
    while end is None or time.monotonic() < end:
        try:
            frame = reader.next_frame(timeout=0.05)
            _show(frame.command, frame.payload)
        except TimeoutError:
            pass
        for packet in reader.debug_packets(timeout=0):
            _show(None, packet)
    return 0


def _flash(reader: vantrel.Reader, args: argparse.Namespace) -> int:
    reader.wait_connected(args.wait)

    def progress(sent: int, total: int) -> None:
        print(f"progress {sent}/{total} bytes ({100 * sent // max(total, 1)}%)", flush=True)

    reader.flash(args.file, progress=progress)
    print("flash done")
    return 0


def _parser() -> argparse.ArgumentParser:
    def common(parser: argparse.ArgumentParser, default: object) -> None:
        # Before or after the command name.
        parser.add_argument("-d", "--device", default=default,
                            help="the reader to use: port (1-4.2) or serial number")
        parser.add_argument("-q", "--quiet", action="store_true", default=default,
                            help="no diagnostic lines of the library")
        parser.add_argument("--wait", type=float, default=default,
                            help="seconds to wait for the reader (3)")

    p = argparse.ArgumentParser(prog="python3 -m vantrel", description=__doc__)
    common(p, None)
    p.set_defaults(wait=3.0, quiet=False)
    shared = argparse.ArgumentParser(add_help=False)
    common(shared, argparse.SUPPRESS)
    sub = p.add_subparsers(dest="command_name", required=True)

    def command(name: str, text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=text, parents=[shared])

    command("status", "whether a reader is connected, and in which mode")
    command("list", "the attached readers")
    s = command("send", "send a command frame and print the answers")
    s.add_argument("command", type=_byte, help="command byte, e.g. 0x10")
    s.add_argument("payload", nargs="*", help="payload as hex, e.g. 01 02 or 01:02")
    s.add_argument("--timeout", type=int, default=1000, help="ms to wait for answers (1000)")
    s.add_argument("--count", type=int, default=0, help="stop after this many answers")
    m = command("monitor", "print frames and debug packets as they come")
    m.add_argument("--duration", type=float, help="seconds (default: until Ctrl-C)")
    f = command("flash", "update the firmware (Ctrl-C cancels)")
    f.add_argument("file")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        payload = _hex(getattr(args, "payload", []))
    except ValueError:
        parser.error("the payload is not hex")
    args.payload = payload
    try:
        if args.quiet:
            vantrel.set_log(lambda line: None)
        else:
            # A line may quote a file name as it was given.
            vantrel.set_log(
                lambda line: print(f"vantrel: lib: {printable(line)}", file=sys.stderr))
        if args.command_name == "list":
            # The reader's strings as it reported them: shown, never as they are.
            for r in vantrel.list_readers():
                print(f"{printable(r.port):<10} {_mode(r.product_id):<28} "
                      f"{printable(r.serial) or '-'}")
            return 0
        run = {"status": _status, "send": _send, "monitor": _monitor, "flash": _flash}
        with vantrel.Reader(device=args.device) as reader:
            return run[args.command_name](reader, args)
    except vantrel.Error as e:
        print(f"vantrel: {printable(str(e))}", file=sys.stderr)
        return 1
    except OSError as e:  # the firmware file
        print(f"vantrel: {printable(str(e))}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("vantrel: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
