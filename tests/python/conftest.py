"""Shared helpers of the binding tests."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_SOURCE = Path(__file__).resolve().parents[2] / "python" / "velsar"


def run_python(code: str, *, path_first: list[str] | None = None, check: bool = True):
    """Runs ``code`` in a fresh interpreter with this interpreter's path (``path_first`` in front)."""
    entries = [p for p in sys.path if p]
    if path_first:
        # Leave out other copies of the package, so only the given one provides its modules.
        entries = path_first + [p for p in entries if not (Path(p) / "velsar" / "__init__.py").exists()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(entries))
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=check
    )


@pytest.fixture
def partial_package(tmp_path):
    """Makes a copy of the velsar package holding only the named modules (and extra sources).

    Returns a function ``make(modules, extra={})`` that returns the directory to put first on the
    path; the extension module is still found through the package's extended search path.
    """

    def make(modules: list[str], extra: dict[str, str] | None = None) -> str:
        root = tmp_path / "pkg"
        package = root / "velsar"
        package.mkdir(parents=True)
        shutil.copy(PACKAGE_SOURCE / "__init__.py", package / "__init__.py")
        for name in modules:
            shutil.copy(PACKAGE_SOURCE / f"{name}.py", package / f"{name}.py")
        for name, text in (extra or {}).items():
            (package / f"{name}.py").write_text(text)
        return str(root)

    return make
