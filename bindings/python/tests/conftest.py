"""Fixtures: the built library and the emulated reader.

VANTREL_LIBRARY names the built library (CTest sets it); VANTREL_EMU the
vantrel-emu program.  A test that needs a reader runs a scenario, a function of
its own module, in a child Python under ``vantrel-emu OPTIONS --``: each test gets
an emulated reader set up its own way (answers, faults, several readers, none),
and the emulator's summary and saved image are there to check afterwards.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import pytest
from scenario_runner import RESULT_TAG

HERE = Path(__file__).resolve().parent
PACKAGE_ROOT = HERE.parent  # bindings/python
RUNNER = HERE / "scenario_runner.py"

# The package under test is the one of this tree.
sys.path.insert(0, str(PACKAGE_ROOT))


def child_env(extra: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(PACKAGE_ROOT), env.get("PYTHONPATH", "")) if p
    )
    env["PYTHONUNBUFFERED"] = "1"
    env.update(extra or {})
    return env


@dataclass
class Run:
    """A finished scenario: its exit status, result and output (with the emulator's summary)."""

    returncode: int
    result: Any
    stdout: str
    stderr: str

    def check(self) -> Any:
        assert self.returncode == 0, f"scenario failed ({self.returncode}):\n{self.stderr}\n{self.stdout}"
        return self.result

    def summary(self) -> List[str]:
        """The emulator's summary lines, without their "vantrel-emu: " prefix."""
        return [
            line[len("vantrel-emu: ") :]
            for line in self.stderr.splitlines()
            if line.startswith("vantrel-emu: ")
        ]


class Emulator:
    def __init__(self, program: str) -> None:
        self.program = program

    def command(
        self, scenario: Callable[..., Any], emu_args: Sequence[str], params: Dict[str, Any],
        wrap: Sequence[str] = ()
    ) -> List[str]:
        module_file = sys.modules[scenario.__module__].__file__
        assert module_file is not None
        return [
            self.program, *emu_args, "--", *wrap, sys.executable, str(RUNNER), module_file,
            scenario.__name__, json.dumps(params),
        ]

    def run(
        self,
        scenario: Callable[..., Any],
        *emu_args: str,
        params: Optional[Dict[str, Any]] = None,
        wrap: Sequence[str] = (),
        timeout: float = 90,
    ) -> Run:
        """Runs `scenario(**params)` on a reader emulated with `emu_args`."""
        proc = subprocess.run(
            self.command(scenario, emu_args, params or {}, wrap),
            capture_output=True, text=True, timeout=timeout, env=child_env(),
        )
        return Run(proc.returncode, self.result_of(proc.stdout), proc.stdout, proc.stderr)

    @staticmethod
    def result_of(stdout: str) -> Any:
        """What the scenario returned, from its standard output; None when it did not."""
        result = None
        for line in stdout.splitlines():
            if line.startswith(RESULT_TAG):
                result = json.loads(line[len(RESULT_TAG) :])
        return result

    def start(
        self, scenario: Callable[..., Any], *emu_args: str, params: Optional[Dict[str, Any]] = None
    ) -> "subprocess.Popen[str]":
        """Starts a scenario in a session of its own, as a terminal would (for Ctrl-C)."""
        return subprocess.Popen(
            self.command(scenario, emu_args, params or {}),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
            start_new_session=True,
        )

    def finish(self, proc: "subprocess.Popen[str]", timeout: float) -> Run:
        """Waits for a scenario that start() began; what it returned and printed."""
        stdout, stderr = proc.communicate(timeout=timeout)
        return Run(proc.returncode, self.result_of(stdout), stdout, stderr)

    def program_run(self, *emu_args: str, argv: Sequence[str], timeout: float = 60):
        """Runs a Python program (argv after the interpreter) on the emulated reader."""
        return subprocess.run(
            [self.program, *emu_args, "--", sys.executable, *argv],
            capture_output=True, text=True, timeout=timeout, env=child_env(),
        )


@pytest.fixture(scope="session")
def library() -> str:
    path = os.environ.get("VANTREL_LIBRARY")
    if not path or not os.path.exists(path):
        pytest.skip("VANTREL_LIBRARY does not name the built library")
    # The package and the library of this tree, whatever the machine has installed.
    import vantrel

    assert Path(vantrel.__file__).resolve().parent == PACKAGE_ROOT / "vantrel"
    assert os.path.realpath(vantrel.library_path()) == os.path.realpath(path)
    return path


@pytest.fixture(scope="session")
def emu(library: str) -> Emulator:
    program = os.environ.get("VANTREL_EMU")
    if not program or not os.access(program, os.X_OK):
        pytest.skip("VANTREL_EMU does not name the vantrel-emu program")
    return Emulator(program)


# --- hostile texts -------------------------------------------------------------------
# tests/data/hostile_strings.txt: serial numbers and file names that a shell or a
# terminal would act on, shared with the tests of the tool and of the completion.

HOSTILE_TABLE = HERE.parents[2] / "tests" / "data" / "hostile_strings.txt"


def _unescape(text: str) -> str:
    return re.sub(r"\\(\\|x[0-9a-fA-F]{2})",
                  lambda m: "\\" if m[1] == "\\" else chr(int(m[1][1:], 16)), text)


def hostile_strings() -> List[Tuple[str, str]]:
    """(name, text) of each case of the table."""
    cases = []
    for line in HOSTILE_TABLE.read_text(encoding="ascii").splitlines():
        if line and not line.startswith("#"):
            name, text = line.split("\t", 1)
            cases.append((name, _unescape(text)))
    assert cases, f"no cases in {HOSTILE_TABLE}"
    return cases


def unclean(output: str) -> List[str]:
    """What in `output` a hostile text left: control characters other than the line
    feed, and lines that begin with what a text holds after a line end."""
    problems = [f"control character {c!r} in line {line!r}"
                for line in output.split("\n") for c in line
                if c < " " or "\x7f" <= c <= "\x9f"]
    for _, text in hostile_strings():
        forged = re.split(r"[\r\n]", text, maxsplit=1)
        if len(forged) == 2:
            problems += [f"a line of its own: {line!r}"
                         for line in output.split("\n") if line.startswith(forged[1])]
    return problems
