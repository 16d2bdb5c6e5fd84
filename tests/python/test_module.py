"""The extension module itself: its members, its import and its two synchronous functions."""

from __future__ import annotations

import pytest

from velsar import _velsar_postgres as ext

from conftest import run_python


def test_storage_backends_is_a_new_list_each_call():
    first = ext._storage_backends()
    assert first == ["filesystem", "postgres"]
    first.append("changed")
    assert ext._storage_backends() == ["filesystem", "postgres"]
    assert ext._storage_backends() is not ext._storage_backends()


@pytest.mark.parametrize(
    "name, signature",
    [
        ("connect_remote", "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
        (
            "connect_local",
            "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
            "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
            "segment_cache_memory_bytes=None)",
        ),
        ("_roundtrip", "(value)"),
        ("_storage_backends", "()"),
        (
            "_discover_storage_backend",
            "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)",
        ),
    ],
)
def test_functions_expose_their_signature_and_no_text(name, signature):
    function = getattr(ext, name)
    assert function.__text_signature__ == signature
    assert not function.__doc__
    assert function.__module__ == ext.__name__


def test_module_definition():
    assert ext.__name__ == "velsar._velsar_postgres"
    assert ext.__doc__ == ""
    members = [name for name in vars(ext) if not name.startswith("__")]
    assert members == [
        "connect_remote",
        "connect_local",
        "_roundtrip",
        "_storage_backends",
        "_discover_storage_backend",
        "_PeerBackend",
        "_DbBackend",
    ]


@pytest.mark.parametrize(
    "name, members",
    [
        ("_PeerBackend", {"db": "($self)", "sync": "($self)", "transact": "($self, tx_data)", "close": "($self)"}),
        (
            "_DbBackend",
            {
                "query": "($self, view, query, args, fuel=None)",
                "pull": "($self, view, pattern, entity)",
                "datoms": "($self, view, index, components, limit)",
                "stats": "($self, view)",
            },
        ),
    ],
)
def test_classes_cannot_be_made_from_python_and_expose_their_members(name, members):
    cls = getattr(ext, name)
    assert cls.__module__ == "velsar._velsar"
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert not cls.__doc__
    with pytest.raises(TypeError):
        cls()
    assert [m for m in vars(cls) if not m.startswith("__")] == ["database_name", *members]
    for method, signature in members.items():
        assert getattr(cls, method).__text_signature__ == signature
        assert not getattr(cls, method).__doc__


def test_connect_without_a_running_loop_raises_at_once():
    with pytest.raises(RuntimeError, match="no running event loop"):
        ext.connect_local(["http://127.0.0.1:1"], database="db")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ext._roundtrip(), "missing required argument 'value'"),
        (lambda: ext._roundtrip(1, 2), "at most 1 positional argument"),
        (lambda: ext._roundtrip(valu=1), "unexpected keyword argument 'valu'"),
        (lambda: ext._roundtrip(1, value=1), "multiple values for argument 'value'"),
        (lambda: ext._storage_backends(1), "takes no arguments"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_roundtrip_takes_its_argument_by_keyword():
    assert ext._roundtrip(value=[1, "a"]) == [1, "a"]


def test_import_starts_no_thread_and_imports_nothing_from_the_package():
    code = (
        "import os, sys, threading\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "from velsar import _velsar_postgres\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "assert after == before, (before, after)\n"
        "assert threading.active_count() == 1\n"
        "loaded = [m for m in ('velsar.errors', 'velsar.values', 'velsar._api') if m in sys.modules]\n"
        "assert not loaded, loaded\n"
        "assert _velsar_postgres._storage_backends() == ['filesystem', 'postgres']\n"
        "assert len(os.listdir('/proc/self/task')) == before\n"
    )
    run_python(code)


def test_import_succeeds_without_the_package_modules(partial_package):
    root = partial_package([])
    result = run_python(
        "from velsar import _velsar_postgres as ext\n"
        "print(ext._roundtrip(7))\n"
        "try:\n"
        "    ext._roundtrip([1])\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e.name)\n",
        path_first=[root],
    )
    assert result.stdout.split() == ["7", "velsar.values"]
