"""The binding on the emulated reader.

Each test runs a scenario (a function ``scenario_*`` below) in a child Python
under vantrel-emu with the options the test needs, then checks what the
scenario returned and what the emulator saw (its summary, the image its boot
loader received).
"""

from __future__ import annotations

import atexit
import gc
import logging
import os
import re
import signal
import threading
import time

import pytest

import vantrel
from vantrel.reader import _Sinks

# --- scenarios (run in the child, on the emulated reader) --------------------------------


def scenario_connect():
    with vantrel.Reader() as r:
        state = r.wait_connected(10)
        opened = r.next_link_event(5)
        problem = r.problem
        try:
            vantrel.Reader().open()
            second = "opened"
        except RuntimeError:
            second = "refused"
    closed = r.next_link_event(5)  # delivered before the stop returned
    return dict(state=state, opened=list(opened), problem=int(problem), second=second,
                after=r.state, closed=list(closed), problem_after=int(r.problem),
                closed_flag=r.closed)


def pattern(size):
    return bytes((i * 7 + 3) & 0xFF for i in range(size))


def scenario_command(command, payload_size):
    with vantrel.Reader() as r:
        r.wait_connected(10)
        sent = r.send(command, pattern(payload_size))
        frame = r.next_frame(10)
    return dict(sent=sent, command=frame.command, length=len(frame.payload),
                payload=frame.payload[:16].hex(), echoed=frame.payload == pattern(payload_size))


def raw_frame(command, payload):
    return bytes([0x5A, command]) + len(payload).to_bytes(2, "little") + payload + b"\xa5"


def scenario_write():
    with vantrel.Reader() as r:
        r.wait_connected(10)
        whole = r.write(raw_frame(0x21, b"\x01\x02\x03"))
        first = r.next_frame(10)
        # 64 bytes (one whole packet) not ended: the reader waits for the end
        # of the message, which a zero-length write brings.
        frame64 = raw_frame(0x22, pattern(59))
        halves = [r.write(frame64, end=False)]
        try:
            early = list(r.next_frame(0.5))
        except TimeoutError:
            early = None
        halves.append(r.write(b"", end=True))
        second = r.next_frame(10)
    return dict(whole=whole, first=[first.command, first.payload.hex()], halves=halves,
                early=early, second=[second.command, second.payload == pattern(59)])


def scenario_burst(count, size):
    with vantrel.Reader() as r:
        r.wait_connected(10)
        r.send(0x30)
        time.sleep(0.3)  # the frames pile up in the queue meanwhile
        got = []
        for frame in r.frames(timeout=5):
            got.append(frame)
            if len(got) == count:
                break
    indices = [int.from_bytes(f.payload[:4], "little") for f in got]
    malformed = [i for i, f in enumerate(got)
                 if f.command != 0x30 or f.payload[4:] != bytes([i & 0xFF]) * (size - 4)]
    return dict(n=len(got), in_order=indices == list(range(count)), malformed=malformed[:5],
                stray=_Sinks.stray)


def scenario_debug():
    chunks = [b"\x01", bytes(range(64)), bytes(range(100)), pattern(700)]
    with vantrel.Reader() as r:
        r.wait_connected(10)
        for c in chunks:
            r.debug_write(c)
        r.send(0x11, b"\xaa")  # a frame in between keeps to its own queue
        want = b"".join(chunks)
        got, sizes = b"", []
        while len(got) < len(want):
            packet = r.next_debug(10)
            sizes.append(len(packet))
            got += packet
        frame = r.next_frame(10)
    return dict(equal=got == want, sizes=sizes, frame=[frame.command, frame.payload.hex()])


def scenario_flash(image_path, name=None, as_bytes=False):
    steps, threads = [], set()

    def progress(sent, total):
        steps.append([sent, total])
        threads.add(threading.get_ident())

    with vantrel.Reader() as r:
        r.wait_connected(10)
        image = open(image_path, "rb").read() if as_bytes else image_path
        r.flash(image, name=name, progress=progress)
        back = r.wait_connected(20, run_mode=True)
    return dict(steps=steps, on_caller=threads == {threading.get_ident()}, back=back)


def scenario_interrupted_flash(image_path, how):
    # Python's own Ctrl-C handler, whatever this process inherited (a shell
    # starts background jobs with SIGINT ignored, and Python keeps that).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def progress(sent, total):
        print(f"progress {sent}", flush=True)
        if how == "raise" and sent == 2048:
            raise RuntimeError("the host gave up")

    with vantrel.Reader() as r:
        r.wait_connected(10)
        try:
            r.flash(image_path, progress=progress)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except RuntimeError as e:
            outcome = str(e)
        # fw_update_cancel answers -1 once no update runs.
        still_running = vantrel._native.lib().fw_update_cancel() == 0
        state = r.state
    return dict(outcome=outcome, still_running=still_running, state=state)


def scenario_send_during_flash():
    refusals = []

    def progress(sent, total):
        if sent == 1024 and not refusals:
            try:
                r.send(0x10)
                refusals.append("sent")
            except vantrel.Error as e:
                refusals.append([type(e).__name__, int(e.reason)])
            r.debug_write(b"\x01")  # the debug channel stays open

    with vantrel.Reader() as r:
        r.wait_connected(10)
        r.flash(bytes(5000), name="fw.bin", progress=progress)
    return dict(refusals=refusals)


FAILING = {
    "wait": lambda r: r.wait_connected(1.5),
    "send": lambda r: (time.sleep(1.0), r.send(0x10)),
    "flash": lambda r: r.flash(bytes(5000), name="fw.bin"),
    # The YMODEM header holds name, NUL, size digits, NUL in 128 bytes.
    "flash long name": lambda r: r.flash(bytes(1000), name="n" * 123),
    "flash empty name": lambda r: r.flash(bytes(1000), name=""),
}


def scenario_failure(action, wait=True):
    with vantrel.Reader() as r:
        if wait:
            r.wait_connected(10)
        try:
            FAILING[action](r)
            return dict(cls=None)
        except vantrel.Error as e:
            return dict(cls=type(e).__name__, reason=int(e.reason), text=e.text,
                        message=str(e), expected=vantrel.error_text(e.reason))


def scenario_close_mid_burst(count):
    r = vantrel.Reader().open()
    r.wait_connected(10)
    r.send(0x30)
    r.next_frame(10)  # the burst is under way
    r.close()
    at_close = 1 + r._frames.qsize()  # frames delivered to it, the one taken included
    gc.collect()
    time.sleep(0.5)
    later = 1 + r._frames.qsize()
    # A new Reader gets the rest of the burst, the closed one nothing.
    with vantrel.Reader() as again:
        again.wait_connected(10)
        frame = again.next_frame(10)
        index = int.from_bytes(frame.payload[:4], "little")
    return dict(at_close=at_close, later=later, final=1 + r._frames.qsize(), index=index,
                stray=_Sinks.stray)


def scenario_exit_with_a_reader_open():
    r = vantrel.Reader().open()
    r.wait_connected(10)
    r.send(0x30)
    deadline = time.monotonic() + 10
    while r._frames.qsize() < 200 and time.monotonic() < deadline:
        time.sleep(0.01)  # frames keep coming while the interpreter ends
    return dict(open=not r.closed, flowing=r._frames.qsize() >= 200)


def scenario_select():
    listed = [list(info) + [info.boot_loader] for info in vantrel.list_readers()]
    states = {}
    for choice in ("VT0002", "250-1", "250-2", "250-3"):
        with vantrel.Reader(device=choice) as r:
            states[choice] = r.wait_connected(10)
    with vantrel.Reader(device="VT0009") as r:
        try:
            r.wait_connected(1.5)
            missing = None
        except vantrel.NotConnected as e:
            missing = [int(e.reason), str(e)]
    with vantrel.Reader() as r:  # the default again: the boot loader first
        default = r.wait_connected(10)
    return dict(listed=listed, states=states, missing=missing, default=default)


def scenario_log():
    lines, threads = [], set()

    def handler(line):
        lines.append(line)
        threads.add(threading.current_thread().name)

    vantrel.set_log(handler)
    with vantrel.Reader() as r:
        r.wait_connected(10)
    time.sleep(0.2)
    vantrel.set_log(None)
    return dict(lines=lines, threads=sorted(threads))


def scenario_close_wakes_the_takers():
    r = vantrel.Reader().open()
    r.wait_connected(10)
    outcomes = {}

    def take(name, step):
        got = []
        try:
            while True:
                item = step()
                if item is None:
                    outcomes[name] = ["ended", got]
                    return
                got.append(item)
        except vantrel.Error as e:
            outcomes[name] = [type(e).__name__, got]

    frames = iter(r.frames())
    takers = {
        "frames": lambda: next(frames, None),
        "next_frame": lambda: r.next_frame(),
        "debug_packets": lambda: next(iter(r.debug_packets()), None),
        "next_debug": lambda: r.next_debug(),
        "next_link_event": lambda: list(r.next_link_event()),
    }
    threads = [threading.Thread(target=take, args=(name, step), daemon=True)
               for name, step in takers.items()]
    for t in threads:
        t.start()
    time.sleep(0.3)  # most of them waiting by now; the others find the Reader closed
    closer = threading.Thread(target=r.close)
    closer.start()
    closer.join(10)
    # A wait for the reader after the close ends too.
    waiter = threading.Thread(target=take, args=("wait_connected", r.wait_connected), daemon=True)
    threads.append(waiter)
    waiter.start()
    for t in threads:
        t.join(10)
    return dict(outcomes=outcomes, alive=[t.name for t in threads if t.is_alive()],
                closed=r.closed)


def scenario_fork_while_lines_are_logged(seconds):
    lines = []
    vantrel.set_log(lines.append)
    stop = threading.Event()
    with vantrel.Reader() as r:
        r.wait_connected(10)

        def send():  # each answer is malformed: one line from the library's thread
            while not stop.is_set():
                r.send(0x10)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        forks, failed = 0, 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid = os.fork()
            if pid == 0:
                # The child ends as a Python program does, the binding's exit
                # handler included (the manager is the parent's).
                atexit._run_exitfuncs()
                os._exit(0 if r.state == vantrel.NOT_CONNECTED else 3)
            _, status = os.waitpid(pid, 0)
            forks += 1
            failed += status != 0
        stop.set()
        sender.join(10)
    vantrel.set_log(None)
    return dict(forks=forks, failed=failed,
                malformed=sum(line == "rfid_data_analysis size error" for line in lines))


# --- tests ----------------------------------------------------------------------------

RUN, RUN2, BOOT = vantrel.RUN_MODE, vantrel.RUN_MODE_2, vantrel.BOOT_LOADER


@pytest.mark.parametrize("pid", [RUN, RUN2, BOOT], ids=hex)
def test_connect_and_close(emu, pid):
    got = emu.run(scenario_connect, "--quiet", "--pid", hex(pid)).check()
    assert got["state"] == pid
    assert got["opened"] == [pid, vantrel.Reason.OK]
    assert got["problem"] == vantrel.Reason.OK
    assert got["second"] == "refused"
    assert got["after"] == vantrel.NOT_CONNECTED
    assert got["closed"] == [vantrel.NOT_CONNECTED, vantrel.Reason.CANCELLED]
    assert got["problem_after"] == vantrel.Reason.NOT_STARTED
    assert got["closed_flag"]


@pytest.mark.parametrize("command,size,emu_args,answer", [
    (0x10, 2, ["--answer", "0x10=a1b2c3"], "a1b2c3"),
    (0x7E, 0, [], ""),
    (0x7E, vantrel.MAX_PAYLOAD, [], None),  # the largest frame, echoed whole
], ids=["answer", "empty", "largest"])
def test_command_and_its_answer(emu, command, size, emu_args, answer):
    run = emu.run(scenario_command, *emu_args, params=dict(command=command, payload_size=size))
    got = run.check()
    assert got["sent"] == size + 5
    assert got["command"] == command
    if answer is None:
        assert got["length"] == size and got["echoed"]
    else:
        assert got["payload"] == answer
    assert f"  host cmd 0x{command:02x}, {size} bytes payload {pattern(size)[:16].hex()}" + (
        "..." if size > 16 else "") in run.summary()


# Many small frames, and frames of many packets each (the emulated bus is slow
# with those).
def test_raw_writes_and_the_end_of_a_message(emu):
    got = emu.run(scenario_write, "--quiet").check()
    assert got == dict(whole=8, first=[0x21, "010203"], halves=[64, 0], early=None,
                       second=[0x22, True])


@pytest.mark.parametrize("count,size", [(5000, 4), (40, 4000)])
def test_burst_arrives_whole_and_in_order(emu, count, size):
    got = emu.run(scenario_burst, "--quiet", "--burst", f"0x30={count}:{size}",
                  params=dict(count=count, size=size)).check()
    assert got == dict(n=count, in_order=True, malformed=[], stray=0)


def test_debug_channel_both_ways(emu):
    got = emu.run(scenario_debug, "--quiet", "--debug-echo").check()
    assert got["equal"]
    assert all(1 <= s <= 64 for s in got["sizes"])
    assert got["frame"] == [0x11, "aa"]


@pytest.mark.parametrize("name,as_bytes,sent_as", [
    (None, False, "fw-image.bin"),
    ("named.bin", True, "named.bin"),
])
def test_flash_with_progress(emu, tmp_path, name, as_bytes, sent_as):
    image = os.urandom(10000)
    path = tmp_path / "fw-image.bin"
    path.write_bytes(image)
    received = tmp_path / "received.bin"
    run = emu.run(scenario_flash, "--boot-reboot", "--save-image", str(received),
                  params=dict(image_path=str(path), name=name, as_bytes=as_bytes))
    got = run.check()
    assert received.read_bytes() == image
    # 0 first, then after each 1024-byte block, the last one shorter.
    assert got["steps"] == [[s, 10000] for s in [0, *range(1024, 10000, 1024), 10000]]
    assert got["on_caller"]
    assert got["back"] == RUN
    assert any(line.startswith(f"boot loader: name {sent_as}, size 10000, received 10000")
               and line.endswith(", ok") for line in run.summary()), run.summary()


# Four packets a second from the reader: each block's answer takes a quarter
# of a second, and the 40 blocks of the image some ten seconds, time enough
# for Ctrl-C in the middle however loaded the machine is.
SLOW_ANSWERS = ("--pacing", "4")
SLOW_IMAGE_SIZE = 40000


def cancelled_at(summary_lines):
    """Bytes the boot loader had received when told to stop; None when not cancelled."""
    for line in summary_lines:
        m = re.search(r"boot loader: .*, received (\d+), crc32 \w+, incomplete, cancelled$", line)
        if m:
            return int(m.group(1))
    return None


def test_ctrl_c_cancels_the_update(emu, tmp_path):
    path = tmp_path / "fw.bin"
    path.write_bytes(os.urandom(SLOW_IMAGE_SIZE))
    proc = emu.start(scenario_interrupted_flash, *SLOW_ANSWERS,
                     params=dict(image_path=str(path), how="sigint"))
    try:
        assert proc.stdout is not None
        for line in proc.stdout:
            if line.strip() == "progress 2048":
                break
        else:
            pytest.fail(f"no progress to 2048: {proc.communicate()}")
        # As a terminal does: to the whole process group (vantrel-emu ignores it).
        os.killpg(proc.pid, signal.SIGINT)
        run = emu.finish(proc, timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert run.returncode == 0, run.stderr
    assert run.result == dict(outcome="KeyboardInterrupt", still_running=False, state=BOOT)
    received = cancelled_at(run.summary())
    assert received is not None and 2048 <= received < SLOW_IMAGE_SIZE, run.stderr


def test_exception_in_progress_cancels_the_update(emu, tmp_path):
    path = tmp_path / "fw.bin"
    path.write_bytes(os.urandom(SLOW_IMAGE_SIZE))
    run = emu.run(scenario_interrupted_flash, *SLOW_ANSWERS,
                  params=dict(image_path=str(path), how="raise"), timeout=60)
    got = run.check()
    assert got == dict(outcome="the host gave up", still_running=False, state=BOOT)
    received = cancelled_at(run.summary())
    assert received is not None and 2048 <= received < SLOW_IMAGE_SIZE, run.summary()


def test_update_owns_the_data_channel(emu):
    got = emu.run(scenario_send_during_flash, "--quiet",
                  "--boot-fault", "data:late:2:1:500").check()
    assert got["refusals"] == [["Busy", vantrel.Reason.UPDATE_RUNNING]]


FAILURES = [
    # name, emulator options, action, wait for the reader first, class, reason
    ("no reader", ["--no-plug"], "wait", False, "NotConnected", vantrel.Reason.NO_READER),
    ("send without reader", ["--no-plug"], "send", False, "NotConnected", vantrel.Reason.NO_READER),
    ("busy", ["--refuse-claim"], "wait", False, "Busy", vantrel.Reason.BUSY),
    ("boot loader", ["--pid", "0x2330"], "send", True, "InBootLoader", vantrel.Reason.BOOT_LOADER),
    ("retries", ["--boot-fault", "data:nak:2:20"], "flash", True, "UpdateError",
     vantrel.Reason.RETRIES),
    ("reader cancels", ["--boot-fault", "data:can:2:2"], "flash", True, "UpdateError",
     vantrel.Reason.CANCELLED_BY_READER),
    ("no boot loader", ["--reboot-delay", "30000"], "flash", True, "UpdateError",
     vantrel.Reason.NO_BOOT_LOADER),
    ("long name", [], "flash long name", True, "InvalidArgument", vantrel.Reason.ARGUMENT),
    ("empty name", [], "flash empty name", True, "InvalidArgument", vantrel.Reason.ARGUMENT),
]


@pytest.mark.parametrize("name,emu_args,action,wait,cls,reason", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failures_raise_their_class(emu, name, emu_args, action, wait, cls, reason):
    run = emu.run(scenario_failure, *emu_args, params=dict(action=action, wait=wait))
    got = run.check()
    assert (got["cls"], got["reason"]) == (cls, reason)
    assert got["text"] == got["expected"] and got["text"] in got["message"]
    if reason == vantrel.Reason.NO_BOOT_LOADER:  # and what to do about it
        assert "replug the reader" in got["message"]
    if action in ("flash long name", "flash empty name"):
        # Refused before anything was sent: the running reader was not restarted.
        assert "frames: 0 from the host (0 malformed), 0 answered" in run.summary()
        assert any("0 restarts" in line for line in run.summary())


def scenario_unplugged_during_flash():
    import subprocess

    unplugged = []

    def progress(sent, total):
        if sent > 0 and not unplugged:  # the transfer is under way: the reader leaves
            subprocess.run([os.environ["VANTREL_EMU"], "ctl", "unplug"], check=True,
                           capture_output=True)
            unplugged.append(sent)

    with vantrel.Reader() as r:
        r.wait_connected(10)
        try:
            r.flash(bytes(50000), name="fw.bin", progress=progress)
            return dict(cls=None)
        except vantrel.Error as e:
            return dict(cls=type(e).__name__, reason=int(e.reason), message=str(e),
                        unplugged=unplugged)


def test_an_unplug_during_a_flash_is_an_update_error(emu):
    got = emu.run(scenario_unplugged_during_flash, "--quiet", "--reboot-delay", "100").check()
    assert (got["cls"], got["reason"]) == ("UpdateError", vantrel.Reason.GONE), got
    assert got["unplugged"] and "updating the firmware with fw.bin" in got["message"]


def test_access_denied(emu):
    wrap = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "tools",
                        "without_dac_override.sh")
    run = emu.run(scenario_failure, "--quiet", "--deny-open", wrap=[wrap],
                  params=dict(action="wait", wait=False))
    if run.returncode == 77:
        pytest.skip("root here cannot give up CAP_DAC_OVERRIDE")
    got = run.check()
    assert (got["cls"], got["reason"]) == ("AccessDenied", vantrel.Reason.ACCESS)


def test_no_callback_after_close(emu):
    count = 20000
    got = emu.run(scenario_close_mid_burst, "--quiet", "--burst", f"0x30={count}:16",
                  params=dict(count=count)).check()
    assert got["at_close"] < count, "the close came after the burst"
    assert got["later"] == got["final"] == got["at_close"]
    assert got["stray"] == 0
    assert got["index"] >= got["at_close"]


def test_exit_with_a_reader_open(emu):
    # The manager is stopped on the way out (the binding's atexit, the
    # library's own stop at exit) while frames still come: a clean exit.
    run = emu.run(scenario_exit_with_a_reader_open, "--quiet", "--burst", "0x30=20000:16")
    assert run.check() == dict(open=True, flowing=True)
    assert "Fatal Python error" not in run.stderr and "Traceback" not in run.stderr


def test_reader_list_and_selection(emu):
    got = emu.run(scenario_select, "--quiet", "--readers", "3",
                  "--pid", "0x2331,0x2332,0x2330").check()
    assert [(p, pid, bus, serial, boot) for p, pid, bus, _addr, serial, boot in got["listed"]] == [
        ("250-1", RUN, 250, "VT0001", False),
        ("250-2", RUN2, 250, "VT0002", False),
        ("250-3", BOOT, 250, "", True),
    ]
    assert got["states"] == {"VT0002": RUN2, "250-1": RUN, "250-2": RUN2, "250-3": BOOT}
    reason, message = got["missing"]
    assert reason == vantrel.Reason.NO_READER
    # Which reader was chosen, and what is attached instead.
    assert message.startswith("no reader 'VT0009' within 1.5 s (attached: 250-1, 250-2, 250-3; ")
    assert got["default"] == BOOT


def scenario_info():
    with vantrel.Reader(device="VT0002") as r:
        r.wait_connected(10)
        info = r.info
    return dict(info=list(info) if info else None, after=r.info)


def test_info_tells_the_open_reader(emu):
    got = emu.run(scenario_info, "--quiet", "--readers", "2", "--pid", "0x2331,0x2332").check()
    assert got["info"] == ["250-2", RUN2, 250, got["info"][3], "VT0002"]
    assert got["info"][3] > 0  # its address
    assert got["after"] is None


def test_log_lines_reach_the_handler_off_the_library_threads(emu):
    run = emu.run(scenario_log, "--quiet")
    got = run.check()
    assert "wcid_device_connect" in got["lines"] and "wcid_device_close" in got["lines"]
    assert got["threads"] == ["vantrel-log"]
    assert not [line for line in run.stdout.splitlines() if line.startswith("wcid_device")]


def test_close_wakes_every_taker(emu):
    got = emu.run(scenario_close_wakes_the_takers, "--quiet", timeout=60).check()
    assert got["alive"] == [] and got["closed"]
    closed = [vantrel.NOT_CONNECTED, vantrel.Reason.CANCELLED]
    opened = [RUN, vantrel.Reason.OK]
    assert got["outcomes"] == {
        "frames": ["ended", []],
        "next_frame": ["NotConnected", []],
        "debug_packets": ["ended", []],
        "next_debug": ["NotConnected", []],
        "next_link_event": ["NotConnected", [opened, closed]],
        "wait_connected": ["NotConnected", []],
    }


def test_fork_while_the_log_handler_gets_lines(emu):
    # The library hands its lines to the binding's handler on its own threads
    # while the host forks: neither the parent nor the child may hang.
    proc = emu.start(scenario_fork_while_lines_are_logged, "--quiet", "--answer-raw", "0x10=5a1001",
                     params=dict(seconds=3))
    try:
        run = emu.finish(proc, timeout=60)
    finally:
        if proc.poll() is None:  # hung: the forked children go too
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    got = run.check()
    assert got["forks"] > 0 and got["failed"] == 0 and got["malformed"] > 0, got


def scenario_logging():
    import logging

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage(), record.threadName))

    log = logging.getLogger("vantrel")
    log.addHandler(Keep())
    log.setLevel(logging.INFO)
    with vantrel.Reader() as r:
        r.wait_connected(10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and ("INFO", "wcid_device_close", "vantrel-log") not in records:
        time.sleep(0.01)
    # A handler of the host's own takes over; None goes back to the logger.
    taken = []
    vantrel.set_log(taken.append)
    with vantrel.Reader() as r:
        r.wait_connected(10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(taken) < 2:
        time.sleep(0.01)
    vantrel.set_log(None)
    before = len(records)
    with vantrel.Reader() as r:
        r.wait_connected(10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(records) < before + 2:
        time.sleep(0.01)
    return dict(records=records, before=before, taken=taken)


def test_library_lines_go_to_the_vantrel_logger(emu):
    run = emu.run(scenario_logging, "--quiet")
    got = run.check()
    first = [tuple(r) for r in got["records"][: got["before"]]]
    assert first == [("INFO", "wcid_device_connect", "vantrel-log"),
                     ("INFO", "wcid_device_close", "vantrel-log")]
    assert got["taken"] == ["wcid_device_connect", "wcid_device_close"]
    assert [r[1] for r in got["records"][got["before"]:]] == ["wcid_device_connect", "wcid_device_close"]
    # Standard output holds nothing of the library's.
    assert [line for line in run.stdout.splitlines() if not line.startswith("SCENARIO-RESULT")] == []


def test_failure_lines_are_warnings(library):
    from vantrel import reader

    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append((record.levelname, record.getMessage()))

    keep = Keep()
    reader.logger.addHandler(keep)
    level = reader.logger.level
    reader.logger.setLevel(logging.INFO)
    try:
        reader._to_logging("error libusb_init : Insufficient memory")
        reader._to_logging("wcid_device_connect")
    finally:
        reader.logger.removeHandler(keep)
        reader.logger.setLevel(level)
    assert seen == [("WARNING", "error libusb_init : Insufficient memory"),
                    ("INFO", "wcid_device_connect")]
