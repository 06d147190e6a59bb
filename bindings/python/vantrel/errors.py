"""The exceptions of the binding: one class per family of the library's reasons.

Every failure the library reports raises a subclass of :class:`Error` whose
``reason`` is the ``wcid_error`` value (:class:`vantrel.Reason`) and whose ``text``
is the library's sentence for it (``wcid_error_text``)::

    Error
    +-- NotConnected     NOT_STARTED, NO_READER, GONE, FORKED  (alias NoReader)
    +-- AccessDenied     ACCESS
    +-- Busy             BUSY, UPDATE_RUNNING
    +-- NoDriver         NO_DRIVER, CONFIGURATION
    +-- InvalidArgument  ARGUMENT, NO_UPDATE (also a ValueError)
    +-- InCallback       IN_CALLBACK
    +-- InBootLoader     BOOT_LOADER
    +-- UpdateError      NO_BOOT_LOADER, RETRIES, CANCELLED_BY_READER; GONE during an update
    +-- Cancelled        CANCELLED
    +-- TransferError    IO
    +-- NoMemory         NO_MEMORY (also a MemoryError)
    +-- LibraryNotFound  the shared object could not be loaded (also an OSError)
"""

from __future__ import annotations

from typing import Dict, List, Optional, Type


class Error(Exception):
    """A call into the library failed.

    Attributes:
        reason: the ``wcid_error`` value (0 when the library gave none).
        text: the library's sentence for the reason.
        written: for a write that sent part of its bytes, how many went out; else None.
    """

    reason: int
    text: str
    written: Optional[int]

    def __init__(
        self, reason: int, text: str, message: Optional[str] = None, written: Optional[int] = None
    ) -> None:
        super().__init__(message or text)
        self.reason = reason
        self.text = text
        self.written = written


class NotConnected(Error):
    """No reader to talk to: no manager runs, no reader is open, or it left."""


#: The same class: "no reader" is how a host usually meets it.
NoReader = NotConnected


class AccessDenied(Error):
    """A reader is attached but this user may not open it (see the udev rule)."""


class Busy(Error):
    """The reader, or its data channel, is held: by another program or by an update."""


class NoDriver(Error):
    """A reader is attached with no usable driver (Windows: WinUSB not bound)."""


class InvalidArgument(Error, ValueError):
    """An argument is not valid."""


class InCallback(Error):
    """The call is not allowed from inside a callback of the library."""


class InBootLoader(Error):
    """The reader runs its boot loader, which reads no command frames."""


class UpdateError(Error):
    """A firmware update failed after it had begun."""


class Cancelled(Error):
    """Cancelled by the host: fw_update_cancel() or a stop of the manager."""


class TransferError(Error):
    """A transfer on the bus failed or timed out."""


class NoMemory(Error, MemoryError):
    """No memory, or no thread could be started."""


class LibraryNotFound(Error, OSError):
    """The shared object vantrel could not be found or loaded."""

    tried: List[str]

    def __init__(self, message: str, tried: List[str]) -> None:
        Error.__init__(self, 0, message)
        self.tried = tried


_BY_REASON: Dict[int, Type[Error]] = {
    1: NotConnected,
    2: NotConnected,
    3: AccessDenied,
    4: Busy,
    5: NoDriver,
    6: InvalidArgument,
    7: InCallback,
    8: NotConnected,
    9: Busy,
    10: UpdateError,
    11: UpdateError,
    12: UpdateError,
    13: Cancelled,
    14: TransferError,
    15: NotConnected,
    16: NoMemory,
    17: InBootLoader,
    18: NoDriver,
    19: InvalidArgument,
}


def error_class(reason: int) -> Type[Error]:
    """The class raised for `reason` (Error itself for an unknown one)."""
    return _BY_REASON.get(int(reason), Error)
