"""The README's example and the ``python3 -m vantrel`` demo, run as a user runs them."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from conftest import hostile_strings, unclean

PYTHON_DIR = Path(__file__).resolve().parents[1]
EXAMPLE = PYTHON_DIR / "examples" / "readme_example.py"
README = PYTHON_DIR.parents[1] / "README.md"


def test_readme_quotes_the_example():
    assert f"```python\n{EXAMPLE.read_text()}```\n" in README.read_text()


def test_readme_example_runs(emu):
    proc = emu.program_run("--quiet", "--answer", "0x10=c0ffee", argv=[str(EXAMPLE)])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "connected: 2e3c:2331" in lines
    assert "answer 0x10: c0ffee" in lines


DEMO = [
    # name, emulator options, arguments, exit status, a line of standard output (regex)
    ("status", [], ["status"], 0, r"connected: run mode \(2e3c:2331\)"),
    ("status port", [], ["status"], 0, r"reader: port 250-1, serial number VT0001"),
    ("status boot", ["--pid", "0x2330"], ["status"], 0, r"connected: boot loader \(2e3c:2330\)"),
    ("status busy", ["--refuse-claim"], ["status", "--wait", "1"], 1,
     r"no reader connected: a reader is attached but another program holds it: close .*"),
    ("send", ["--answer", "0x10=a1b2c3"], ["send", "0x10", "01", "02", "--timeout", "300"], 0,
     r"[0-9:]+ frame cmd 0x10 len 3: a1 b2 c3"),
    ("send silent", ["--silent", "0x10"], ["send", "0x10", "--timeout", "300"], 6, None),
    ("list", ["--readers", "2"], ["-q", "list"], 0, r"250-2 +run mode \(2e3c:2331\) +VT0002"),
    ("monitor", [], ["monitor", "--duration", "0.5"], 0, None),
]


@pytest.mark.parametrize("name,emu_args,args,status,line", DEMO, ids=[d[0] for d in DEMO])
def test_demo(emu, name, emu_args, args, status, line):
    proc = emu.program_run("--quiet", *emu_args, argv=["-m", "vantrel", *args])
    assert proc.returncode == status, proc.stderr
    if line is not None:
        assert any(re.fullmatch(line, out) for out in proc.stdout.splitlines()), proc.stdout
    # The library's own lines go to standard error.
    assert not re.search(r"^wcid_device", proc.stdout, re.M)
    if args[0] != "-q" and status == 0 and name != "list":
        assert "vantrel: lib: wcid_device_connect" in proc.stderr


def test_demo_flash(emu, tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(range(256)) * 12)
    received = tmp_path / "received.bin"
    proc = emu.program_run("--quiet", "--boot-reboot", "--save-image", str(received),
                           argv=["-m", "vantrel", "-q", "flash", str(image)])
    assert proc.returncode == 0, proc.stderr
    assert received.read_bytes() == image.read_bytes()
    lines = proc.stdout.splitlines()
    assert lines[0] == "progress 0/3072 bytes (0%)"
    assert lines[-2:] == ["progress 3072/3072 bytes (100%)", "flash done"]


def test_demo_list_shows_hostile_serial_numbers_escaped(emu):
    texts = [text for _, text in hostile_strings()]
    serials = [arg for text in texts for arg in ("--serial", text)]
    proc = emu.program_run("--quiet", "--readers", str(len(texts)), *serials,
                           argv=["-m", "vantrel", "list"])
    assert proc.returncode == 0, proc.stderr
    assert unclean(proc.stdout + proc.stderr) == []
    lines = proc.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [f"250-{k}" for k in range(1, len(texts) + 1)]


@pytest.mark.parametrize("name,text", hostile_strings(), ids=[c[0] for c in hostile_strings()])
def test_demo_flash_shows_a_hostile_file_name_escaped(emu, tmp_path, name, text):
    image = tmp_path / text
    image.write_bytes(bytes(range(256)) * 4)
    received = tmp_path / "received.bin"
    # The library's lines (which quote the name) included.
    proc = emu.program_run("--quiet", "--pid", "0x2330", "--save-image", str(received),
                           argv=["-m", "vantrel", "flash", str(image)])
    assert proc.returncode == 0, proc.stderr
    assert received.read_bytes() == image.read_bytes()
    assert "vantrel: lib: filename = " in proc.stderr
    assert unclean(proc.stdout + proc.stderr) == []
    # A missing one: the error names it, escaped too.
    proc = emu.program_run("--quiet", "--pid", "0x2330",
                           argv=["-m", "vantrel", "-q", "flash", str(tmp_path / f"missing{text}")])
    assert proc.returncode == 1
    assert "missing" in proc.stderr and unclean(proc.stdout + proc.stderr) == []
