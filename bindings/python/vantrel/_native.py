"""The library's C interface (vantrel.h) through ctypes, one declaration per export.

The shared object is loaded on first use, from the first place that has it:

1. the path in the environment variable ``VANTREL_LIBRARY``: an absolute path,
   and the only one tried when it is set (a relative one, or one that does not
   load, is an error: no other copy is taken instead);
2. the package's own folder (a wheel that carries the library);
3. the library folders of the prefix the package is installed under
   (``<prefix>/lib/python3/dist-packages/vantrel`` finds
   ``<prefix>/lib/<multiarch>/libvantrel.so.0`` and ``<prefix>/lib/libvantrel.so.0``);
4. the system's loader, by the library's own name: ``libvantrel.so.0`` on Linux
   (``LD_LIBRARY_PATH``, the loader's cache), ``vantrel.dll`` on Windows (the
   system's safe search: no working folder, no PATH).

The first three are opened by their full path, so no folder of the loader's
search (the working folder that an empty entry of ``LD_LIBRARY_PATH`` stands
for, for one) can put another file in their place.  Nothing runs a program to
look for it (no ``ldconfig``, no compiler).

Every ctypes function here is a plain foreign call: it releases the GIL while the
library runs, so the library's threads may call the callbacks meanwhile.
"""

from __future__ import annotations

import ctypes
import enum
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Callable, List, Optional

from .errors import LibraryNotFound

__all__ = [
    "Reason",
    "ReaderInfoStruct",
    "FRAME_CB",
    "DEBUG_CB",
    "PROGRESS_CB",
    "LOG_CB",
    "LINK_CB",
    "lib",
    "library_path",
    "candidates",
]

#: Link state while no reader is open.
NOT_CONNECTED = -1
#: Product IDs the reader opens under.
BOOT_LOADER = 0x2330
RUN_MODE = 0x2331
RUN_MODE_2 = 0x2332
#: Largest payload of one command frame.
MAX_PAYLOAD = 65530
#: Largest write of raw bytes in one call (the length is 16 bits).
MAX_WRITE = 0xFFFF
#: Largest firmware image: fw_update_send takes its size as a signed 32-bit count.
MAX_IMAGE = 0x7FFFFFFF
#: The version of vantrel.h these declarations follow.
HEADER_VERSION = (0, 3, 0)


class Reason(enum.IntEnum):
    """Why a call failed (``wcid_error``); the values are fixed by the library."""

    OK = 0
    NOT_STARTED = 1
    NO_READER = 2
    ACCESS = 3
    BUSY = 4
    NO_DRIVER = 5
    ARGUMENT = 6
    IN_CALLBACK = 7
    FORKED = 8
    UPDATE_RUNNING = 9
    NO_BOOT_LOADER = 10
    RETRIES = 11
    CANCELLED_BY_READER = 12
    CANCELLED = 13
    IO = 14
    GONE = 15
    NO_MEMORY = 16
    BOOT_LOADER = 17
    CONFIGURATION = 18
    NO_UPDATE = 19


class ReaderInfoStruct(ctypes.Structure):
    """``wcid_reader_info``: 100 bytes, as in C."""

    _fields_ = [
        ("port", ctypes.c_char * 32),
        ("product_id", ctypes.c_uint16),
        ("bus", ctypes.c_uint8),
        ("address", ctypes.c_uint8),
        ("serial", ctypes.c_char * 64),
    ]


# The callback types, cdecl as the library calls them.
FRAME_CB = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32)
DEBUG_CB = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32)
PROGRESS_CB = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint32)
LOG_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
LINK_CB = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)

_u8p = ctypes.POINTER(ctypes.c_uint8)
_i32 = ctypes.c_int32

# name: (restype, argtypes), every export of src/vantrel.map.
_EXPORTS = {
    "wcid_manage_thread_init": (_i32, [FRAME_CB, DEBUG_CB]),
    "wcid_manage_thread_stop": (_i32, []),
    "wcid_device_connect_state": (_i32, []),
    "wcid_data_write": (_i32, [_u8p, ctypes.c_uint16, ctypes.c_uint8]),
    "wcid_debug_write": (_i32, [_u8p, ctypes.c_uint16]),
    "device_cmd_send": (_i32, [ctypes.c_uint8, _u8p, ctypes.c_uint32]),
    "fw_update_send": (_i32, [ctypes.c_char_p, _u8p, _i32]),
    "fw_update_progress_set": (_i32, [PROGRESS_CB]),
    "fw_update_cancel": (_i32, []),
    "wcid_last_error": (_i32, []),
    "wcid_error_text": (ctypes.c_char_p, [_i32]),
    "wcid_link_problem": (_i32, []),
    "wcid_log_set": (_i32, [LOG_CB, ctypes.c_void_p]),
    "wcid_link_callback_set": (_i32, [LINK_CB, ctypes.c_void_p]),
    "vantrel_version": (ctypes.c_uint32, []),
    "wcid_reader_list": (_i32, [ctypes.POINTER(ReaderInfoStruct), _i32]),
    "wcid_reader_select": (_i32, [ctypes.c_char_p]),
    "wcid_reader_current": (_i32, [ctypes.POINTER(ReaderInfoStruct)]),
    "wcid_capture_start": (_i32, [ctypes.c_char_p]),
    "wcid_capture_stop": (_i32, []),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["vantrel.dll", "libvantrel.dll"]
    if sys.platform == "darwin":
        return ["libvantrel.0.dylib"]
    return ["libvantrel.so.0"]


def _beside_package() -> List[Path]:
    """The package's folder, then the library folders of the prefix it is under."""
    here = Path(__file__).resolve().parent
    dirs = [here]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for parent in here.parents:
        if parent.name not in ("lib", "lib64", "Lib"):
            continue
        if multiarch:
            dirs.append(parent / multiarch)
        dirs.append(parent)
        if parent.name == "Lib":  # Windows: <prefix>/Lib/site-packages, DLLs in <prefix>/bin
            dirs.append(parent.parent / "bin")
        break
    return [d / name for d in dirs for name in _file_names()]


def candidates() -> List[str]:
    """Where the library is looked for, in order (for messages and tests)."""
    env = os.environ.get("VANTREL_LIBRARY")
    if env:
        return [env]
    return [str(p) for p in _beside_package()] + _file_names()


def _declare(handle: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _EXPORTS.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _load() -> ctypes.CDLL:
    tried: List[str] = []
    env = os.environ.get("VANTREL_LIBRARY")
    if env:
        # A path given on purpose is the only one tried: a wrong one is an error,
        # not a reason to take some other copy.  A relative one would be looked
        # up by the loader's search, or against whatever the working folder is.
        if not os.path.isabs(env):
            raise LibraryNotFound(
                f"VANTREL_LIBRARY={env} is not an absolute path", tried=[env]
            )
        try:
            return _open(env)
        except OSError as e:
            raise LibraryNotFound(
                f"VANTREL_LIBRARY={env} could not be loaded: {e}", tried=[env]
            ) from None
    for path in _beside_package():
        tried.append(str(path))
        if path.is_file():
            try:
                return _open(str(path))
            except OSError:
                pass
    for name in _file_names():
        tried.append(name)
        try:
            return _open(name)
        except OSError:
            pass
    raise LibraryNotFound(
        "the vantrel library was not found (install libvantrel0, or set VANTREL_LIBRARY "
        "to the absolute path of libvantrel.so.0 / vantrel.dll); tried: " + ", ".join(tried),
        tried=tried,
    )


def _open(name: str) -> ctypes.CDLL:
    global _path
    handle = ctypes.CDLL(name)
    _declare(handle)
    _path = _resolved_path(handle, name)
    return handle


def _resolved_path(handle: ctypes.CDLL, name: str) -> str:
    """The file the loader took for `name` (on Linux from /proc/self/maps)."""
    if sys.platform.startswith("linux"):
        try:
            addr = ctypes.cast(handle.vantrel_version, ctypes.c_void_p).value or 0
            with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
                for line in maps:
                    fields = line.split(None, 5)
                    lo, hi = (int(x, 16) for x in fields[0].split("-"))
                    if lo <= addr < hi and len(fields) == 6:
                        return fields[5].strip()
        except (OSError, ValueError):
            pass
    return name


_load_hooks: List[Callable[[ctypes.CDLL], None]] = []


def on_load(hook: Callable[[ctypes.CDLL], None]) -> None:
    """Calls ``hook(library)`` when the library is loaded, before any other use of it
    (at once when it is loaded already).  The hook must not call :func:`lib`."""
    with _lock:
        if _lib is None:
            _load_hooks.append(hook)
            return
    hook(_lib)


def lib() -> ctypes.CDLL:
    """The loaded library, loading it on the first call.

    Raises :class:`vantrel.LibraryNotFound` (an :class:`OSError`) when no place has it.
    """
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                handle = _load()
                for hook in _load_hooks:
                    hook(handle)
                _lib = handle
    return _lib


def library_path() -> str:
    """The file of the loaded library (loads it when needed)."""
    lib()
    assert _path is not None
    return _path
