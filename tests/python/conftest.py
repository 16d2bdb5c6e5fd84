"""Shared helpers of the binding tests."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_SOURCE = Path(__file__).resolve().parents[2] / "python" / "velsar"

# The velsar.errors classes in the order of the error kinds the extension raises them by.
ERROR_CLASS_NAMES = [
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]


def run_python(code: str, *, path_first: list[str] | None = None, check: bool = True,
               timeout: float | None = None):
    """Runs ``code`` in a fresh interpreter with this interpreter's path (``path_first`` in front).

    ``timeout`` guards against an interpreter that never exits (subprocess.TimeoutExpired)."""
    entries = [p for p in sys.path if p]
    if path_first:
        # Leave out other copies of the package, so only the given one provides its modules.
        entries = path_first + [p for p in entries if not (Path(p) / "velsar" / "__init__.py").exists()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(entries))
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=check,
        timeout=timeout,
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


# ---- development servers for the end-to-end tests ----

def devserver_path() -> Path | None:
    """The velsar-devserver command of the build tree the extension module was loaded from."""
    explicit = os.environ.get("VELSAR_DEVSERVER")
    if explicit:
        return Path(explicit)
    try:
        from velsar import _velsar_postgres
    except ImportError:
        return None
    # <build>/src/python/velsar/_velsar_postgres*.so
    candidate = Path(_velsar_postgres.__file__).resolve().parents[3] / "testing" / "velsar-devserver"
    return candidate if candidate.exists() else None


class DevServer:
    """One velsar-devserver process on 127.0.0.1, stopped with SIGTERM."""

    def __init__(self, args: list[str], listen: str = "127.0.0.1:0"):
        command = devserver_path()
        if command is None:
            pytest.skip("velsar-devserver is not built next to the extension module")
        self.args = args
        self.process = subprocess.Popen(
            [str(command), "--listen", listen, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.process.kill()
            raise RuntimeError(f"velsar-devserver did not start: {line!r} {self.process.stderr.read()!r}")
        self.address = line.removeprefix("listening on ")
        self.port = int(self.address.rsplit(":", 1)[1])

    def endpoint(self, scheme: str = "http") -> str:
        return f"{scheme}://{self.address}"

    def kill(self) -> None:
        """Stops the server at once with SIGKILL, as a crash would."""
        self.process.kill()
        self.process.wait()
        self.stop()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


@pytest.fixture
def devserver():
    """Starts development servers: ``devserver(*args, listen=...)``; all are stopped at the end."""
    started: list[DevServer] = []

    def start(*args: str, listen: str = "127.0.0.1:0") -> DevServer:
        server = DevServer(["--database", "db", *args] if "--database" not in args else list(args), listen)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def postgres_conninfo():
    """The connection string of the PostgreSQL server scripts/with-postgres started."""
    missing = os.environ.get("VELSAR_PG_MISSING")
    if missing:
        pytest.skip(missing)
    if "VELSAR_PG_HOST" not in os.environ:
        if not any(Path("/usr/lib/postgresql").glob("*/bin/initdb")):
            pytest.skip("no PostgreSQL server binaries are installed")
        pytest.fail("PostgreSQL is installed: run the tests under scripts/with-postgres")
    env = os.environ
    return (
        f"host={env['VELSAR_PG_HOST']} port={env['VELSAR_PG_PORT']} user={env['VELSAR_PG_USER']} "
        f"password={env['VELSAR_PG_PASSWORD']} dbname={env['VELSAR_PG_DBNAME']} sslmode=disable"
    )


# ---- EDN forms written as text in the tests ----

_EDN_TOKEN = re.compile(r'\s*(?:([\[\]()])|"((?:[^"\\]|\\.)*)"|([^\s\[\]()"]+))')


def edn(text: str):
    """The Python form of a small EDN text: vectors as lists, lists as EdnList, keywords, symbols,
    integers and strings. Enough for the queries, rules and pull patterns the tests write."""
    from velsar.values import EdnList, Keyword, Symbol

    tokens = [m.groups() for m in _EDN_TOKEN.finditer(text) if any(m.groups())]
    pos = 0

    def read():
        nonlocal pos
        bracket, string, atom = tokens[pos]
        pos += 1
        if bracket in ("[", "("):
            items = []
            while tokens[pos][0] not in ("]", ")"):
                items.append(read())
            pos += 1
            return items if bracket == "[" else EdnList(items)
        if string is not None:
            return string
        if atom.startswith(":"):
            return Keyword(atom[1:])
        if re.fullmatch(r"-?\d+", atom):
            return int(atom)
        return Symbol(atom)

    value = read()
    assert pos == len(tokens), text
    return value
