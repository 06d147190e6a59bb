"""The wheel, built offline as Debian's tools build it (python3-build, --no-isolation)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import vantrel

PYTHON_DIR = Path(__file__).resolve().parents[1]


def test_pure_python_wheel(library, tmp_path):
    for module in ("build", "setuptools", "wheel"):
        pytest.importorskip(module)
    # A copy: setuptools leaves build/ and *.egg-info beside pyproject.toml.
    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(PYTHON_DIR / "pyproject.toml", src)
    shutil.copytree(PYTHON_DIR / "vantrel", src / "vantrel",
                    ignore=shutil.ignore_patterns("__pycache__"))
    out = tmp_path / "dist"
    proc = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                           "--outdir", str(out), str(src)],
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    wheel = out / f"vantrel-{vantrel.__version__}-py3-none-any.whl"
    assert wheel.exists(), sorted(p.name for p in out.iterdir())
    info = f"vantrel-{vantrel.__version__}.dist-info"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        package = {n for n in names if not n.startswith(info + "/")}
        assert package == {f"vantrel/{m}" for m in (
            "__init__.py", "__main__.py", "_native.py", "_text.py", "errors.py", "reader.py",
            "py.typed")}
        metadata = z.read(f"{info}/METADATA").decode()
        assert "Requires-Python: >=3.9" in metadata.splitlines()
        assert "Root-Is-Purelib: true" in z.read(f"{info}/WHEEL").decode().splitlines()
        site = tmp_path / "site"
        z.extractall(site)
    env = dict(os.environ, PYTHONPATH=str(site), VANTREL_LIBRARY=library)
    got = subprocess.run([sys.executable, "-c",
                          "import vantrel; print(vantrel.__file__); print(vantrel.library_version())"],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert got.returncode == 0, got.stderr
    assert got.stdout.splitlines() == [str(site / "vantrel" / "__init__.py"),
                                       repr(vantrel.HEADER_VERSION)]
