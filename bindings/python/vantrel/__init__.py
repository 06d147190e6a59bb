"""Python binding of vantrel, the host library of the 0x2E3C USB RFID reader.

Standard library only (ctypes); loads the shared object libvantrel.so.0
(vantrel.dll on Windows) on first use, see :mod:`vantrel._native` for where it
is looked for (``VANTREL_LIBRARY`` first)::

    import vantrel

    with vantrel.Reader() as reader:
        reader.wait_connected(timeout=5)
        reader.send(0x10, b"\\x01\\x02")
        frame = reader.next_frame(timeout=1)
        print(f"answer 0x{frame.command:02x}: {frame.payload.hex()}")

Failures raise subclasses of :class:`vantrel.Error` carrying ``reason`` (a
:class:`vantrel.Reason`) and ``text``.
"""

from ._native import (
    BOOT_LOADER,
    HEADER_VERSION,
    MAX_PAYLOAD,
    MAX_WRITE,
    NOT_CONNECTED,
    RUN_MODE,
    RUN_MODE_2,
    Reason,
    library_path,
)
from .errors import (
    AccessDenied,
    Busy,
    Cancelled,
    Error,
    InBootLoader,
    InCallback,
    InvalidArgument,
    LibraryNotFound,
    NoDriver,
    NoMemory,
    NoReader,
    NotConnected,
    TransferError,
    UpdateError,
    error_class,
)
from .reader import (
    Frame,
    LinkEvent,
    Reader,
    ReaderInfo,
    error_text,
    library_version,
    list_readers,
    logger,
    set_log,
)

__version__ = "0.3.0"

__all__ = [
    "AccessDenied",
    "BOOT_LOADER",
    "Busy",
    "Cancelled",
    "Error",
    "Frame",
    "HEADER_VERSION",
    "InBootLoader",
    "InCallback",
    "InvalidArgument",
    "LibraryNotFound",
    "LinkEvent",
    "MAX_PAYLOAD",
    "MAX_WRITE",
    "NOT_CONNECTED",
    "NoDriver",
    "NoMemory",
    "NoReader",
    "NotConnected",
    "RUN_MODE",
    "RUN_MODE_2",
    "Reader",
    "ReaderInfo",
    "Reason",
    "TransferError",
    "UpdateError",
    "__version__",
    "error_class",
    "error_text",
    "library_path",
    "library_version",
    "list_readers",
    "logger",
    "set_log",
]
