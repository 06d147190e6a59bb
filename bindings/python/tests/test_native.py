"""The declarations against vantrel.h, the library finder, and the failures that need no reader."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import vantrel
from vantrel import _native

REPO = Path(__file__).resolve().parents[3]
HEADER = REPO / "include" / "vantrel.h"
MAP = REPO / "src" / "vantrel.map"

C_TYPES = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "uint16_t": ctypes.c_uint16,
    "uint8_t": ctypes.c_uint8,
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "const char *": ctypes.c_char_p,
    "void *": ctypes.c_void_p,
    "wcid_reader_info *": ctypes.POINTER(_native.ReaderInfoStruct),
    "wcid_frame_cb": _native.FRAME_CB,
    "wcid_debug_cb": _native.DEBUG_CB,
    "fw_progress_cb": _native.PROGRESS_CB,
    "wcid_log_cb": _native.LOG_CB,
    "wcid_link_cb": _native.LINK_CB,
}


def c_type(decl: str):
    """The ctypes type of a C parameter declaration ("const uint8_t *data")."""
    decl = " ".join(decl.replace("*", " * ").split())
    if decl == "void":
        return None
    m = re.fullmatch(r"(.*?)\s*(\*?)\s*\w+", decl)
    assert m, decl
    base, star = m.group(1), m.group(2)
    return C_TYPES[f"{base} *" if star else base]


def header_prototypes():
    text = HEADER.read_text()
    protos = {}
    for ret, name, args in re.findall(r"VANTREL_API\s+([\w ]+?\*?)\s*(\w+)\(([^)]*)\);", text):
        params = [a.strip() for a in args.split(",")]
        protos[name] = (C_TYPES[" ".join(ret.replace("*", " *").split())],
                        [] if params == ["void"] else [c_type(p) for p in params])
    return protos


def test_every_export_is_declared_with_the_header_types(library):
    exported = set(re.findall(r"^\s+(\w+);", MAP.read_text(), re.M))
    protos = header_prototypes()
    assert exported == set(protos) == set(_native._EXPORTS)
    loaded = _native.lib()
    for name, (restype, argtypes) in protos.items():
        fn = getattr(loaded, name)
        assert fn.restype is restype, name
        assert list(fn.argtypes) == argtypes, name


def test_callback_types_follow_the_header_typedefs():
    text = HEADER.read_text()
    found = re.findall(r"typedef void \(\*(\w+)\)\(([^)]*)\);", text)
    assert {name for name, _ in found} == {"wcid_frame_cb", "wcid_debug_cb", "fw_progress_cb",
                                           "wcid_log_cb", "wcid_link_cb"}
    for name, args in found:
        cb = C_TYPES[name]
        assert cb._restype_ is None
        assert list(cb._argtypes_) == [c_type(a) for a in args.split(",")], name


def test_reader_info_layout_matches_c():
    s = _native.ReaderInfoStruct
    assert ctypes.sizeof(s) == 100
    assert [(n, getattr(s, n).offset) for n, _ in s._fields_] == [
        ("port", 0), ("product_id", 32), ("bus", 34), ("address", 35), ("serial", 36)]


def test_reasons_match_the_header_and_each_has_its_own_class(library):
    values = {m[0]: int(m[1]) for m in re.findall(r"WCID_(?:ERR_)?(\w+) =\s*(\d+)", HEADER.read_text())}
    assert {r.name: r.value for r in vantrel.Reason} == values
    for reason in vantrel.Reason:
        if reason == vantrel.Reason.OK:
            continue
        cls = vantrel.error_class(reason)
        assert cls is not vantrel.Error and issubclass(cls, vantrel.Error), reason
        assert vantrel.error_text(reason), reason


def test_versions_agree(library):
    pyproject = (REPO / "bindings" / "python" / "pyproject.toml").read_text()
    cmake = (REPO / "CMakeLists.txt").read_text()
    py_version = re.search(r'^version = "([\d.]+)"', pyproject, re.M).group(1)
    cmake_version = re.search(r"project\(vantrel VERSION ([\d.]+)", cmake).group(1)
    as_tuple = tuple(int(x) for x in vantrel.__version__.split("."))
    assert vantrel.__version__ == py_version == cmake_version
    assert vantrel.library_version() == vantrel.HEADER_VERSION == as_tuple


# --- failures without a manager: the library refuses before touching the bus ---------
# (The file name is checked once a manager runs: see test_reader.py.)

NOT_STARTED = [
    ("send", lambda r: r.send(0x10, b"\x01")),
    ("write", lambda r: r.write(b"\x01\x02")),
    ("debug_write", lambda r: r.debug_write(b"\x01")),
    ("flash", lambda r: r.flash(b"\x00" * 100, name="fw.bin")),
    ("wait_connected", lambda r: r.wait_connected(0.1)),
]


@pytest.mark.parametrize("name,call", NOT_STARTED, ids=[c[0] for c in NOT_STARTED])
@pytest.mark.parametrize("opened", [False, True], ids=["never opened", "after close"])
def test_calls_on_a_closed_reader_say_it_is_closed(library, name, call, opened):
    reader = vantrel.Reader()
    if opened:
        reader.open().close()
    with pytest.raises(vantrel.NotConnected) as info:
        call(reader)
    assert info.value.reason == vantrel.Reason.NOT_STARTED
    assert info.value.text == "this Reader is closed"
    assert "wcid_manage_thread_init" not in str(info.value)
    assert "with block" in str(info.value)
    assert reader.state == vantrel.NOT_CONNECTED
    assert reader.problem == vantrel.Reason.NOT_STARTED


BAD_ARGUMENTS = [
    ("empty image", lambda r: r.flash(b"", name="fw.bin")),
    ("zero byte in the name", lambda r: r.flash(b"\x00" * 10, name="a\0b")),
    ("command over a byte", lambda r: r.send(0x100)),
    ("payload too long", lambda r: r.send(0x10, bytes(vantrel.MAX_PAYLOAD + 1))),
    ("write too long", lambda r: r.write(bytes(vantrel.MAX_WRITE + 1))),
    ("debug write too long", lambda r: r.debug_write(bytes(vantrel.MAX_WRITE + 1))),
]


@pytest.mark.parametrize("name,call", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_invalid_argument(library, name, call):
    with pytest.raises(vantrel.InvalidArgument) as info:
        call(vantrel.Reader())
    assert info.value.reason == vantrel.Reason.ARGUMENT
    assert isinstance(info.value, ValueError)


def test_flash_of_a_missing_file_raises_oserror(library, tmp_path):
    with pytest.raises(FileNotFoundError):
        vantrel.Reader().flash(tmp_path / "missing.bin")


# Files that Reader.flash must refuse before it reads a byte of them: each in a
# child with 1 GiB of address space, where reading one whole would fail (or,
# for the pipe, never return: the timeout catches it).
REFUSED_FILES = [
    # name, how the test makes it (in the folder given), what the refusal says
    ("device", lambda d: Path("/dev/zero"), r"/dev/zero is not a regular file"),
    ("pipe", lambda d: (os.mkfifo(d / "fw.pipe"), d / "fw.pipe")[1], r"fw\.pipe is not a regular file"),
    ("sparse 2 GiB", lambda d: sparse(d / "huge.bin", _native.MAX_IMAGE + 1),
     r"huge\.bin is too large: 2147483648 bytes \(at most 2147483647\)"),
    ("empty", lambda d: sparse(d / "empty.bin", 0), r"empty\.bin is empty"),
]


def sparse(path: Path, size: int) -> Path:
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/dev/zero, mkfifo, RLIMIT_AS")
@pytest.mark.parametrize("name,make,refusal", REFUSED_FILES, ids=[c[0] for c in REFUSED_FILES])
def test_flash_refuses_a_file_before_reading_it(library, tmp_path, name, make, refusal):
    path = make(tmp_path)
    code = ("import resource, sys, vantrel\n"
            "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
            "try:\n    vantrel.Reader().flash(sys.argv[1])\n"
            "except vantrel.InvalidArgument as e:\n    print('refused:', e)\n")
    got = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=30,
                         env=clean_env(VANTREL_LIBRARY=library,
                                       PYTHONPATH=str(Path(vantrel.__file__).parents[1])))
    assert got.returncode == 0, got.stderr
    assert re.match(r"refused: .*" + refusal, got.stdout), got.stdout


def test_select_refuses_a_choice_of_64_characters(library):
    with pytest.raises(vantrel.InvalidArgument):
        vantrel.Reader(device="x" * 64).open()
    assert vantrel.Reader().closed


# --- finding the library ----------------------------------------------------------------


def run_python(code: str, env: dict, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=60)


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("VANTREL_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(extra)
    return env


def system_has_library() -> bool:
    probe = run_python("import ctypes; ctypes.CDLL('libvantrel.so.0')", clean_env(), Path("/"))
    return probe.returncode == 0


@pytest.fixture
def installed(tmp_path: Path):
    """The package copied into <root>/usr/lib/python3/dist-packages, as the Debian package has it."""
    site = tmp_path / "usr" / "lib" / "python3" / "dist-packages"
    shutil.copytree(Path(vantrel.__file__).parent, site / "vantrel",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path, site


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the Linux layout")
def test_installed_package_finds_the_library_of_its_prefix(library, installed):
    if system_has_library():
        pytest.skip("the system's loader has a libvantrel.so.0 of its own, which comes first")
    root, site = installed
    libdir = root / "usr" / "lib" / (sysconfig.get_config_var("MULTIARCH") or "")
    libdir.mkdir(parents=True, exist_ok=True)
    shutil.copy(os.path.realpath(library), libdir / "libvantrel.so.0")
    got = run_python("import vantrel; print(vantrel.library_path()); print(vantrel.library_version())",
                     clean_env(PYTHONPATH=str(site)), root)
    assert got.returncode == 0, got.stderr
    path, version = got.stdout.splitlines()
    assert os.path.realpath(path) == str(libdir / "libvantrel.so.0")
    assert version == repr(vantrel.HEADER_VERSION)


def test_no_library_anywhere_is_a_clear_error(library, installed):
    if system_has_library():
        pytest.skip("the system's loader has a libvantrel.so.0")
    root, site = installed
    code = ("import vantrel\n"
            "try:\n    vantrel.library_path()\n"
            "except vantrel.LibraryNotFound as e:\n"
            "    assert isinstance(e, OSError) and isinstance(e, vantrel.Error)\n"
            "    print(e)\n")
    got = run_python(code, clean_env(PYTHONPATH=str(site)), root)
    assert got.returncode == 0, got.stderr
    assert "the vantrel library was not found" in got.stdout
    assert "VANTREL_LIBRARY" in got.stdout
    assert str(site / "vantrel" / "libvantrel.so.0") in got.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the Linux loader")
def test_the_package_folder_comes_before_the_loader_search(library, installed):
    # An empty entry of LD_LIBRARY_PATH (the trailing ':') is the working
    # folder, which holds a copy of its own: the package's must be taken, by
    # its path, without a program run to look for it.
    root, site = installed
    own = site / "vantrel" / "libvantrel.so.0"
    shutil.copy(os.path.realpath(library), own)
    shutil.copy(os.path.realpath(library), root / "libvantrel.so.0")
    code = ("import subprocess\n"
            "def ran(*args, **kwargs):\n    raise AssertionError(f'a program ran: {args}')\n"
            "subprocess.Popen = ran\n"
            "import vantrel\n"
            "print(vantrel.library_path())\n")
    got = run_python(code, clean_env(PYTHONPATH=str(site), LD_LIBRARY_PATH=f"{root / 'none'}:"),
                     root)
    assert got.returncode == 0, got.stderr
    assert got.stdout.splitlines() == [str(own)]


def test_a_relative_vantrel_library_is_an_error(library, tmp_path):
    # Even with the file right there in the working folder.
    shutil.copy(os.path.realpath(library), tmp_path / "libvantrel.so.0")
    got = run_python("import vantrel\n"
                     "try:\n    vantrel.library_path()\n"
                     "except vantrel.LibraryNotFound as e:\n    print('not found:', e)\n",
                     clean_env(VANTREL_LIBRARY="libvantrel.so.0",
                               PYTHONPATH=str(Path(vantrel.__file__).parents[1])), tmp_path)
    assert got.returncode == 0, got.stderr
    assert got.stdout == "not found: VANTREL_LIBRARY=libvantrel.so.0 is not an absolute path\n"


def test_a_wrong_vantrel_library_is_not_passed_over(library, tmp_path):
    wrong = tmp_path / "nothing.so"
    got = run_python("import vantrel\n"
                     "try:\n    vantrel.list_readers()\n"
                     "except vantrel.LibraryNotFound as e:\n    print('not found:', e)\n",
                     clean_env(VANTREL_LIBRARY=str(wrong),
                               PYTHONPATH=str(Path(vantrel.__file__).parents[1])), tmp_path)
    assert got.returncode == 0, got.stderr
    assert f"not found: VANTREL_LIBRARY={wrong} could not be loaded" in got.stdout
