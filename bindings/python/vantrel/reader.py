"""The reader as a Python object: the connection manager, queues and the firmware update.

The library calls its callbacks on its own delivery thread.  The callbacks here
copy what they receive and put it in a queue, nothing more, so no code of the
host runs on the library's threads; the host takes frames and debug packets from
the queues on its own threads.  The ctypes callback objects are made once, at
import, and live as long as the process: the library may call them until
``wcid_manage_thread_stop`` has returned, and they are never garbage collected
while it holds a pointer to them.
"""

from __future__ import annotations

import atexit
import collections
import ctypes
import logging
import os
import queue
import stat
import threading
import time
from typing import (Callable, Deque, Generic, Iterator, List, NamedTuple, Optional, Tuple, Type,
                    TypeVar, Union)

from . import _native
from ._native import DEBUG_CB, FRAME_CB, LINK_CB, LOG_CB, PROGRESS_CB, Reason
from ._text import printable
from .errors import Error, NotConnected, UpdateError, error_class

__all__ = [
    "Frame",
    "LinkEvent",
    "ReaderInfo",
    "Reader",
    "list_readers",
    "error_text",
    "library_version",
    "set_log",
    "logger",
]

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], None]


class Frame(NamedTuple):
    """One command frame from the reader: its command byte and payload."""

    command: int
    payload: bytes


class LinkEvent(NamedTuple):
    """A change of the link: the new state (-1 closed, else the product ID) and why it closed."""

    state: int
    reason: Reason


class ReaderInfo(NamedTuple):
    """One attached reader, as :func:`list_readers` reports it."""

    port: str
    product_id: int
    bus: int
    address: int
    serial: str

    @property
    def boot_loader(self) -> bool:
        """True when the reader runs its boot loader (product ID 0x2330)."""
        return self.product_id == _native.BOOT_LOADER


# --- errors ----------------------------------------------------------------------


def error_text(reason: int) -> str:
    """The library's sentence for a reason (``wcid_error_text``)."""
    raw = _native.lib().wcid_error_text(int(reason))
    return raw.decode("utf-8", "replace") if raw else ""


def _error(
    reason: int,
    message: Optional[str] = None,
    written: Optional[int] = None,
    cls: Optional[Type[Error]] = None,
) -> Error:
    text = error_text(reason)
    full = f"{message}: {text}" if message else text
    return (cls or error_class(reason))(_reason(reason), text, full, written)


#: The text of the error a closed Reader raises.
CLOSED_TEXT = "this Reader is closed"


def _closed(what: str) -> Error:
    return NotConnected(
        Reason.NOT_STARTED, CLOSED_TEXT, f"{what}: {CLOSED_TEXT} (open() it, or use it in a with block)"
    )


def _reason(value: int) -> int:
    try:
        return Reason(value)
    except ValueError:
        return value


def _failed(what: str, written: Optional[int] = None) -> Error:
    """The error of the call that just failed on this thread (wcid_last_error)."""
    return _error(_native.lib().wcid_last_error(), what, written)


# --- the callbacks the library calls ----------------------------------------------
#
# Each one looks up where its data goes (a queue, or None while no Reader is
# open) and puts a copy there.  The sinks change only while the manager is
# stopped, or under the GIL as one reference; the library serialises the calls.


_Item = TypeVar("_Item")


class _Inbox(Generic[_Item]):
    """What the reader sent, in order, without bound; closing it wakes every taker.

    ``put`` is all the library's callbacks do: it holds the inbox's lock only
    for an append, never while waiting.
    """

    def __init__(self) -> None:
        self._items: Deque[_Item] = collections.deque()
        self._ready = threading.Condition(threading.Lock())
        self._closed = False

    def put(self, item: _Item) -> None:
        with self._ready:
            self._items.append(item)
            self._ready.notify()

    def set_closed(self, closed: bool) -> None:
        with self._ready:
            self._closed = closed
            self._ready.notify_all()

    def get(self, timeout: Optional[float]) -> _Item:
        """The next item; queue.Empty after `timeout` seconds without one, or once the
        inbox is closed and empty."""
        with self._ready:
            if not self._ready.wait_for(lambda: self._items or self._closed, timeout):
                raise queue.Empty
            if not self._items:
                raise queue.Empty
            return self._items.popleft()

    @property
    def closed(self) -> bool:
        return self._closed

    def qsize(self) -> int:
        return len(self._items)


class _Sinks:
    frames: Optional[_Inbox[Frame]] = None
    debug: Optional[_Inbox[bytes]] = None
    links: Optional[_Inbox[LinkEvent]] = None
    progress: Optional["queue.Queue[tuple[int, int]]"] = None
    # Never blocks its putter: the library's thread that logs may not wait.
    log: Optional["queue.SimpleQueue[Optional[str]]"] = None
    log_thread: Optional[threading.Thread] = None
    # Calls that found no open Reader: none should ever come.
    stray = 0


def _on_frame(command: int, data: "ctypes._Pointer[ctypes.c_uint8]", length: int) -> None:
    sink = _Sinks.frames
    if sink is None:
        _Sinks.stray += 1
        return
    payload = ctypes.string_at(data, length) if length > 0 else b""
    sink.put(Frame(command, payload))


def _on_debug(data: "ctypes._Pointer[ctypes.c_uint8]", length: int) -> None:
    sink = _Sinks.debug
    if sink is None:
        _Sinks.stray += 1
        return
    sink.put(ctypes.string_at(data, length) if length > 0 else b"")


def _on_link(state: int, reason: int, _user: Optional[int]) -> None:
    sink = _Sinks.links
    if sink is None:
        _Sinks.stray += 1
        return
    sink.put(LinkEvent(state, _reason(reason)))


def _on_progress(sent: int, total: int) -> None:
    sink = _Sinks.progress
    if sink is not None:
        sink.put((sent, total))


def _on_log(line: Optional[bytes], _user: Optional[int]) -> None:
    sink = _Sinks.log
    if sink is not None:
        sink.put(line.decode("utf-8", "replace") if line else "")


# Alive for the whole process: the library keeps the pointers.
_FRAME_CB = FRAME_CB(_on_frame)
_DEBUG_CB = DEBUG_CB(_on_debug)
_LINK_CB = LINK_CB(_on_link)
_PROGRESS_CB = PROGRESS_CB(_on_progress)
_LOG_CB = LOG_CB(_on_log)

_open_lock = threading.Lock()
_open_reader: Optional["Reader"] = None
_flash_lock = threading.Lock()
_progress_registered = False


# --- the library's diagnostic lines -----------------------------------------------


#: The logger the library's lines go to unless the host gives set_log() a handler.
logger = logging.getLogger("vantrel")

#: Lines about a failure, or about a reader opened among several that the host did
#: not choose; they are logged as warnings, the others as info.
_WARNING_WORDS = ("error", "fail", "memory", "did not", "not used", "none was chosen")


def _to_logging(line: str) -> None:
    failure = any(word in line for word in _WARNING_WORDS)
    logger.log(logging.WARNING if failure else logging.INFO, "%s", line)


def set_log(handler: Optional[Callable[[str], None]]) -> None:
    """Sends the library's diagnostic lines ("wcid_device_connect", ...) to `handler`.

    From the moment the library is loaded, its lines go to the ``logging`` logger
    "vantrel" (:data:`logger`): lines about a failure, and the one that names the
    reader opened among several when none was chosen, as warnings, the others as
    info; nothing is printed on standard output.  A host may give the logger
    handlers of its own, or take the lines here instead.  The lines reach
    `handler` (and the logger) on a thread of the binding, one at a time, never
    on the library's own threads.  ``None`` goes back to the logger; a host that
    wants the lines on standard output passes ``print``.
    """
    _install_log(_native.lib(), handler if handler is not None else _to_logging)


def _install_log(native: ctypes.CDLL, handler: Optional[Callable[[str], None]]) -> None:
    """Routes the lines to `handler` through a thread of their own; None: standard output."""
    old = _Sinks.log
    if handler is None:
        native.wcid_log_set(LOG_CB(), None)
        _Sinks.log = None
    else:
        lines: "queue.SimpleQueue[Optional[str]]" = queue.SimpleQueue()

        def pump() -> None:
            while True:
                line = lines.get()
                if line is None:
                    return
                try:
                    handler(line)
                except Exception:  # a faulty handler costs its line, not the others
                    pass

        thread = threading.Thread(target=pump, name="vantrel-log", daemon=True)
        thread.start()
        _Sinks.log, _Sinks.log_thread = lines, thread
        native.wcid_log_set(_LOG_CB, None)
    if old is not None:
        old.put(None)  # ends its thread once the lines before are handled


# From the library's first load on, its lines go to the logger.
_native.on_load(lambda native: _install_log(native, _to_logging))


# --- module functions -------------------------------------------------------------


def library_version() -> Tuple[int, int, int]:
    """The loaded library's version as (major, minor, patch)."""
    v = _native.lib().vantrel_version()
    return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF)


def list_readers() -> List[ReaderInfo]:
    """The attached readers, in port order (works with or without an open Reader)."""
    native = _native.lib()
    size = 16
    while True:
        table = (_native.ReaderInfoStruct * size)()
        n = native.wcid_reader_list(table, size)
        if n < 0:
            raise _failed("listing the readers")
        if n <= size:
            return [_info_of(e) for e in table[:n]]
        size = n


def _info_of(e: "_native.ReaderInfoStruct") -> ReaderInfo:
    return ReaderInfo(
        e.port.decode("utf-8", "replace"),
        e.product_id,
        e.bus,
        e.address,
        e.serial.decode("utf-8", "replace"),
    )


def _bytes(data: Union[bytes, bytearray, memoryview]) -> bytes:
    if isinstance(data, str):
        raise TypeError("bytes expected, not str (encode it first)")
    return bytes(data)


def _raw(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """The bytes of one raw write; InvalidArgument when the 16-bit length cannot hold them."""
    raw = _bytes(data)
    if len(raw) > _native.MAX_WRITE:
        raise _error(Reason.ARGUMENT, f"{len(raw)} bytes: at most {_native.MAX_WRITE} per write")
    return raw


def _buffer(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data)


def _take(source: _Inbox[_Item], timeout: Optional[float], what: str) -> _Item:
    """The next item of `source`; TimeoutError naming `what` when none comes in time,
    NotConnected once the Reader is closed and nothing is left."""
    try:
        return source.get(timeout)
    except queue.Empty:
        if source.closed:
            raise _closed(f"waiting for a {what}") from None
        raise TimeoutError(f"no {what} within {timeout:g} s") from None


def _drain(source: _Inbox[_Item], timeout: Optional[float]) -> Iterator[_Item]:
    """Yields the items of `source` as they come; ends after `timeout` seconds without
    one, or once the Reader is closed and nothing is left."""
    while True:
        try:
            yield source.get(timeout)
        except queue.Empty:
            return


# --- the reader ---------------------------------------------------------------------


class Reader:
    """The link to the reader: starts the library's connection manager, stops it on close.

    Use it as a context manager::

        with vantrel.Reader() as reader:
            reader.wait_connected(5)
            reader.send(0x10, b"\\x01")
            print(reader.next_frame(timeout=1))

    The manager finds the reader, opens it and reconnects by itself when it
    comes back.  Frames, debug packets and link changes are kept in queues, in
    the order the reader sent them, until the host takes them; the queues have
    no bound, so the library never holds the reader back, and a host that takes
    nothing keeps everything in memory.  Once the Reader is closed (from any
    thread), a taker that finds its queue empty, also one waiting already,
    raises NotConnected (``next_*``) or ends (the iterators).  One Reader may be
    open in a process at a time (the library has one manager).

    Args:
        device: the reader to open, by port ("1-4.2") or serial number; None: any
            (the boot loader first, then the lowest port).
    """

    def __init__(self, device: Optional[str] = None) -> None:
        self.device = device
        self._frames: _Inbox[Frame] = _Inbox()
        self._debug: _Inbox[bytes] = _Inbox()
        self._links: _Inbox[LinkEvent] = _Inbox()

    # -- lifecycle

    def open(self) -> "Reader":
        """Starts the manager (done by ``with``); raises Error when it cannot start."""
        global _open_reader
        native = _native.lib()
        with _open_lock:
            if _open_reader is self:
                return self
            if _open_reader is not None:
                raise RuntimeError("another vantrel.Reader is open in this process")
            if self.device is not None:
                if native.wcid_reader_select(self.device.encode("utf-8")) != 0:
                    raise _failed(f"choosing the reader {self.device!r}")
            for inbox in self._inboxes():
                inbox.set_closed(False)
            _Sinks.frames, _Sinks.debug, _Sinks.links = self._frames, self._debug, self._links
            native.wcid_link_callback_set(_LINK_CB, None)
            if native.wcid_manage_thread_init(_FRAME_CB, _DEBUG_CB) != 0:
                err = _failed("starting the connection manager")
                self._detach()
                raise err
            _open_reader = self
        return self

    def close(self) -> None:
        """Stops the manager: returns once the library calls back no more.

        Frames that arrived before the stop are still in the queues afterwards;
        takers waiting on an empty queue wake (see the class).
        """
        global _open_reader
        with _open_lock:
            if _open_reader is not self:
                return
            native = _native.lib()
            native.wcid_manage_thread_stop()
            # Only now: until the stop returned, the library could still deliver.
            self._detach()
            _open_reader = None
            for inbox in self._inboxes():
                inbox.set_closed(True)

    def _inboxes(self) -> Tuple[_Inbox[Frame], _Inbox[bytes], _Inbox[LinkEvent]]:
        return self._frames, self._debug, self._links

    def _detach(self) -> None:
        native = _native.lib()
        _Sinks.frames = _Sinks.debug = _Sinks.links = None
        native.wcid_link_callback_set(LINK_CB(), None)
        if self.device is not None:
            native.wcid_reader_select(None)

    def __enter__(self) -> "Reader":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True before open() and after close()."""
        return _open_reader is not self

    # -- the link

    @property
    def state(self) -> int:
        """-1 while no reader is open, else the product ID it was opened under."""
        return int(_native.lib().wcid_device_connect_state())

    @property
    def connected(self) -> bool:
        """True while a reader is open (in run mode or in its boot loader)."""
        return self.state != _native.NOT_CONNECTED

    @property
    def info(self) -> Optional[ReaderInfo]:
        """The open reader's port, product ID, bus, address and serial number
        (``wcid_reader_current``); None while none is open, and while this Reader is closed."""
        if self.closed:
            return None
        entry = _native.ReaderInfoStruct()
        if _native.lib().wcid_reader_current(ctypes.byref(entry)) != 0:
            return None
        return _info_of(entry)

    @property
    def problem(self) -> Reason:
        """Why no reader is open (``wcid_link_problem``); Reason.OK while one is."""
        return Reason(_native.lib().wcid_link_problem())

    def wait_connected(self, timeout: Optional[float] = None, run_mode: bool = False) -> int:
        """Waits until a reader is open; returns its state (the product ID).

        With `run_mode`, waits for the running firmware (not the boot loader).
        When `timeout` seconds pass first, raises the error of the reason no
        reader is open: NotConnected, AccessDenied, Busy, NoDriver, ...; once the
        Reader is closed (by another thread too), NotConnected.
        """
        if self.closed:
            raise _closed("waiting for a reader")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.state
            if state != _native.NOT_CONNECTED and not (run_mode and state == _native.BOOT_LOADER):
                return state
            if self._frames.closed:  # by another thread meanwhile
                raise _closed("waiting for a reader")
            if deadline is not None and time.monotonic() >= deadline:
                problem = _native.lib().wcid_link_problem()
                if problem == Reason.OK:  # opened meanwhile, or the boot loader is open
                    problem = Reason.BOOT_LOADER if self.state == _native.BOOT_LOADER else Reason.NO_READER
                if self.device is not None and problem == Reason.NO_READER:
                    # The chosen one is absent: say which, and what is there instead.
                    others = [r.port for r in list_readers()]
                    raise _error(problem, f"no reader {self.device!r} within {timeout:g} s "
                                 f"(attached: {', '.join(others) or 'none'}; "
                                 "vantrel.list_readers() tells them)")
                raise _error(problem, f"no reader within {timeout:g} s")
            time.sleep(0.01)

    # -- what the reader sent

    def next_frame(self, timeout: Optional[float] = None) -> Frame:
        """The next frame from the reader; raises TimeoutError when none comes in time,
        NotConnected once the Reader is closed with none left."""
        return _take(self._frames, timeout, "frame")

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields the frames as they come; ends when none came for `timeout` seconds, or
        once the Reader is closed with none left."""
        return _drain(self._frames, timeout)

    def next_debug(self, timeout: Optional[float] = None) -> bytes:
        """The next debug packet (1 to 64 bytes); raises TimeoutError when none comes in time."""
        return _take(self._debug, timeout, "debug packet")

    def debug_packets(self, timeout: Optional[float] = None) -> Iterator[bytes]:
        """Yields the debug packets as they come; ends after `timeout` seconds without one."""
        return _drain(self._debug, timeout)

    def next_link_event(self, timeout: Optional[float] = None) -> LinkEvent:
        """The next change of the link; raises TimeoutError when none comes in time."""
        return _take(self._links, timeout, "change of the link")

    # -- writing

    def send(self, command: int, payload: Union[bytes, bytearray, memoryview] = b"") -> int:
        """Sends one command frame; returns its length on the bus (payload + 5).

        Raises NotConnected (no reader), InBootLoader, Busy (an update owns the
        data channel), InvalidArgument (payload over 65530 bytes), ...
        """
        if not 0 <= command <= 0xFF:
            raise _error(Reason.ARGUMENT, f"command {command} is not a byte")
        data = _bytes(payload)
        if len(data) > _native.MAX_PAYLOAD:
            raise _error(Reason.ARGUMENT, f"{len(data)} bytes of payload: at most {_native.MAX_PAYLOAD}")
        if self.closed:
            raise _closed(f"sending command 0x{command:02x}")
        native = _native.lib()
        n = native.device_cmd_send(command, _buffer(data) if data else None, len(data))
        if n < 0:
            raise _failed(f"sending command 0x{command:02x}")
        return int(n)

    def write(self, data: Union[bytes, bytearray, memoryview], end: bool = True) -> int:
        """Writes raw bytes on the data channel, ended as a message when `end` is true.

        Returns the number of bytes sent (all of them).  A write that sent only
        part raises TransferError, NotConnected or Cancelled with ``written``.
        """
        raw = _raw(data)
        if self.closed:
            raise _closed("writing on the data channel")
        native = _native.lib()
        n = native.wcid_data_write(_buffer(raw), len(raw), 1 if end else 0)
        if n < 0:
            raise _failed("writing on the data channel")
        if n < len(raw):
            raise _failed(f"writing on the data channel: {n} of {len(raw)} bytes went out", n)
        return int(n)

    def debug_write(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Writes raw bytes on the debug channel (open during a firmware update)."""
        raw = _raw(data)
        if self.closed:
            raise _closed("writing on the debug channel")
        native = _native.lib()
        left = native.wcid_debug_write(_buffer(raw), len(raw))
        if raw and left == len(raw):
            raise _failed("writing on the debug channel", 0)
        if left < 0:
            raise _failed("writing on the debug channel")

    # -- firmware

    def flash(
        self,
        image: Union[bytes, bytearray, memoryview, PathLike],
        name: Optional[str] = None,
        progress: Optional[Progress] = None,
    ) -> None:
        """Updates the reader's firmware with `image` (bytes, or the path of a file).

        The reader restarts into its boot loader and receives the image; the call
        returns when the boot loader has acknowledged all of it (seconds).  `name`
        is the file name sent with it (default: the file's, or "firmware.bin").
        A path must name a regular file of 1 to 2147483647 bytes: anything else
        (a device, a pipe, an empty or larger file) raises InvalidArgument before
        a byte of it is read.
        `progress(sent, total)` is called on this thread: with 0 first, then after
        each block the boot loader acknowledged.

        Ctrl-C (KeyboardInterrupt), or an exception from `progress`, cancels the
        update cleanly (the boot loader is told to end the transfer) and is raised
        once the update has ended.  Failures raise InvalidArgument, NotConnected,
        Busy, UpdateError (the reader's refusals, and a reader that left during the
        update: reason GONE), Cancelled, ...
        """
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = bytes(image)
            file_name = name if name is not None else "firmware.bin"
        else:
            path = os.fspath(image)
            data = _read_image(path)
            file_name = name if name is not None else os.path.basename(path)
        encoded = file_name.encode("utf-8")
        if b"\0" in encoded:
            raise _error(Reason.ARGUMENT, "the file name holds a zero byte")
        if len(data) > _native.MAX_IMAGE:
            raise _error(Reason.ARGUMENT, f"the image is larger than {_native.MAX_IMAGE} bytes")
        if not data:
            raise _error(Reason.ARGUMENT, "the image is empty")
        if self.closed:
            raise _closed(f"updating the firmware with {printable(file_name)}")
        native = _native.lib()
        global _progress_registered
        with _flash_lock:
            steps: "queue.Queue[tuple[int, int]]" = queue.Queue()
            if not _progress_registered:
                if native.fw_update_progress_set(_PROGRESS_CB) != 0:
                    raise _failed("setting the progress callback")
                _progress_registered = True
            _Sinks.progress = steps
            outcome: List[int] = []
            buf = _buffer(data)

            def run() -> None:
                rc = native.fw_update_send(encoded, buf, len(data))
                # The reason belongs to this thread: read it here.
                outcome.extend((rc, native.wcid_last_error() if rc != 0 else 0))

            worker = threading.Thread(target=run, name="vantrel-flash", daemon=True)
            try:
                worker.start()
                while worker.is_alive() or not steps.empty():
                    try:
                        sent, total = steps.get(timeout=0.05)
                    except queue.Empty:
                        continue
                    if progress is not None:
                        progress(sent, total)
            except BaseException:
                # Ctrl-C, or the progress callable failed: end the update, let
                # the boot loader know, and wait for it before raising.
                native.fw_update_cancel()
                _join(worker)
                raise
            finally:
                _Sinks.progress = None
            worker.join()
        rc, reason = outcome
        if rc != 0:
            # A reader that left during the update: the update failed.
            raise _error(
                reason,
                f"updating the firmware with {printable(file_name)}",
                cls=UpdateError if reason == Reason.GONE else None,
            )


def _read_image(path: str) -> bytes:
    """The bytes of a firmware file, refused before a byte is read unless it is a
    regular file of a size the library takes (a device such as /dev/zero, a pipe,
    a file of gigabytes)."""
    shown = printable(path)

    def refuse(why: str) -> Error:
        return _error(Reason.ARGUMENT, f"{shown} {why}")

    # Looked at before it is opened too: opening a named pipe waits for a writer.
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise refuse("is not a regular file: only a file holding the image can be flashed")
    with open(path, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise refuse("is not a regular file: only a file holding the image can be flashed")
        if info.st_size > _native.MAX_IMAGE:
            raise refuse(f"is too large: {info.st_size} bytes (at most {_native.MAX_IMAGE})")
        if info.st_size == 0:
            raise refuse("is empty: nothing to flash")
        data = f.read(info.st_size)
    if len(data) != info.st_size:
        raise refuse("became shorter while it was read")
    return data


def _join(worker: threading.Thread) -> None:
    """Joins `worker`; a second Ctrl-C meanwhile does not leave it running."""
    while worker.is_alive():
        try:
            worker.join()
        except KeyboardInterrupt:
            _native.lib().fw_update_cancel()


@atexit.register
def _stop_at_exit() -> None:
    # Before the interpreter goes: the library would otherwise stop its manager
    # when the process exits, and deliver the last packets into a Python that is
    # no longer there.
    reader = _open_reader
    if reader is not None:
        reader.close()
    if _Sinks.log is not None:
        pump = _Sinks.log_thread
        _install_log(_native.lib(), None)
        if pump is not None:
            pump.join(1.0)  # the last lines reach the handler
