"""The examples run end to end against a development server started here, and print what they
read: the quickstart as a local peer reading the server's store through a segment cache, then the
remote example through the server's peer server."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def server(devserver, tmp_path):
    """A development server over a file-system store in tmp_path/data, with its peer server;
    its endpoint."""
    return devserver("--database", "demo", "--store", str(tmp_path / "data"),
                     "--peer-server").endpoint()


def run_script(script: Path, *args: str, env: dict[str, str] | None = None) -> list[str]:
    """Runs the script with this interpreter and its path; returns its output lines."""
    run_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run_env.update(env or {})
    done = subprocess.run([sys.executable, str(script), *args],
                          env=run_env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


QUICKSTART = """\
connected to database "demo" at {endpoint}
schema: 4 attributes defined at t=1
people: 5 entities written at t=2
people in London (query with an input):
  Ada, 36
  Alan, 41
whom Ada reaches through :person/follows (query with a rule):
  Ada, Alan, Barbara, Grace
people and oldest age per city (aggregate):
  :city/austin: 1 person, oldest 52
  :city/boston: 1 person, oldest 34
  :city/london: 2 people, oldest 41
  :city/new-york: 1 person, oldest 45
Ada, pulled by her lookup ref [:person/name "Ada"]:
  {:person/age 36, :person/follows [{:person/city :city/london, :person/name "Alan"} {:person/city :city/new-york, :person/name "Grace"}], :person/name "Ada"}
datoms of :person/city (index aevt):
  [ada :person/city :city/london added=true]
  [grace :person/city :city/new-york added=true]
  [alan :person/city :city/london added=true]
  [barbara :person/city :city/boston added=true]
  [edsger :person/city :city/austin added=true]
Ada's birthday recorded at t=3
Ada's age now: 37; as of t=2: 36
stats at t=3: 35 datoms, 12 entities, 9 attributes
"""

REMOTE = """\
remote peer for database "demo" at {endpoint}
everyone, as the peer server answers:
  Ada in :city/london
  Alan in :city/london
  Barbara in :city/boston
  Edsger in :city/austin
  Grace in :city/new-york
Margaret added at t=4 as entity {margaret}
Ada's followers: Barbara, Margaret
people now: 6; as of t=3: 5
Ada's age: 37
"""


def test_quickstart_then_remote_print_what_they_read(server, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    local = run_script(EXAMPLES / "quickstart.py", "--endpoint", server, "--database", "demo",
                        "--cache-dir", str(cache))
    assert local == QUICKSTART.replace("{endpoint}", server).splitlines()
    # The snapshot was read through the segment cache, which keeps its files there.
    assert any(cache.iterdir())

    # The remote example takes its settings from the environment, as scripts/demo gives them.
    remote = run_script(EXAMPLES / "remote.py", env={"VELSAR_PEER_SERVER": server,
                                           "VELSAR_DATABASE": "demo"})
    margaret = remote[7].removeprefix("Margaret added at t=4 as entity ")
    assert margaret.isdigit(), remote
    expected = REMOTE.replace("{endpoint}", server).replace("{margaret}", margaret)
    assert remote == expected.splitlines()


def test_the_readme_code_runs_as_shown(server, tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text()
    blocks = readme.split("```python\n")
    assert len(blocks) == 2, "the README shows one Python block"
    code = blocks[1].split("```", 1)[0]
    assert "http://127.0.0.1:PORT" in code and "~/.cache/velsar/readme" in code
    code = code.replace("http://127.0.0.1:PORT", server)
    code = code.replace("~/.cache/velsar/readme", str(tmp_path / "cache"))
    script = tmp_path / "readme.py"
    script.write_text(code)
    assert run_script(script)[0] == "['Grace']"
