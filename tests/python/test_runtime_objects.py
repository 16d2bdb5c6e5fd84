"""The run-time object cache: filled on first need, retried after a failure, never re-entered."""

from __future__ import annotations

from conftest import run_python


def test_an_int_needs_no_run_time_objects_but_a_list_does(partial_package):
    root = partial_package(["values", "errors"])
    result = run_python(
        "from velsar import _velsar_postgres as ext\n"
        "assert ext._roundtrip(1) == 1\n"
        "assert ext._roundtrip(None) is None and ext._roundtrip(b'x') == b'x'\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        ext._roundtrip([1])\n"
        "    except ModuleNotFoundError as e:\n"
        "        print(e.name)\n",
        path_first=[root],
    )
    assert result.stdout.split() == ["velsar._api", "velsar._api"]


def test_a_failed_fill_is_retried_once_the_module_is_there(partial_package, tmp_path):
    root = partial_package(["values", "errors"])
    api = tmp_path / "pkg" / "velsar" / "_api.py"
    result = run_python(
        "import shutil, sys\n"
        "from velsar import _velsar_postgres as ext\n"
        "try:\n"
        "    ext._roundtrip([1])\n"
        "except ModuleNotFoundError:\n"
        "    print('missing')\n"
        f"shutil.copy({str(_api_source())!r}, {str(api)!r})\n"
        "import importlib; importlib.invalidate_caches()\n"
        "print(ext._roundtrip([1]))\n",
        path_first=[root],
    )
    assert result.stdout.split("\n")[:2] == ["missing", "[1]"]


def _api_source():
    from conftest import PACKAGE_SOURCE

    return PACKAGE_SOURCE / "_api.py"


def test_a_re_entrant_fill_raises_instead_of_deadlocking(partial_package):
    # velsar._api converts a value while it is being imported by the first fill.
    api = _api_source().read_text() + (
        "\n"
        "from velsar import _velsar_postgres as _ext\n"
        "try:\n"
        "    _ext._roundtrip([1])\n"
        "except RuntimeError as e:\n"
        "    REENTRANT_ERROR = str(e)\n"
    )
    root = partial_package(["values", "errors"], extra={"_api": api})
    result = run_python(
        "from velsar import _velsar_postgres as ext\n"
        "print(ext._roundtrip([1]))\n"
        "import velsar._api\n"
        "print(velsar._api.REENTRANT_ERROR)\n",
        path_first=[root],
    )
    lines = result.stdout.splitlines()
    assert lines[0] == "[1]"
    assert "being imported" in lines[1]


def test_threads_filling_at_once_all_succeed(partial_package):
    # The import of velsar._api is slow and lets other threads run meanwhile.
    api = _api_source().read_text() + "\nimport time\ntime.sleep(0.2)\n"
    root = partial_package(["values", "errors"], extra={"_api": api})
    result = run_python(
        "import threading\n"
        "from velsar import _velsar_postgres as ext\n"
        "results = []\n"
        "def work():\n"
        "    results.append(ext._roundtrip([1]))\n"
        "threads = [threading.Thread(target=work) for _ in range(8)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(results)\n",
        path_first=[root],
    )
    assert result.stdout.strip() == str([[1]] * 8)
