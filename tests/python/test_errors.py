"""FfiError raised as the velsar.errors class of its kind, with its grpc_code."""

from __future__ import annotations

import pytest

from velsar import errors

from conftest import ERROR_CLASS_NAMES, run_python

probe = pytest.importorskip("_velsar_bridge_probe")


@pytest.mark.parametrize("kind, name", list(enumerate(ERROR_CLASS_NAMES)))
@pytest.mark.parametrize("grpc_code", [None, 3])
async def test_every_kind_is_raised_as_its_class(kind, name, grpc_code):
    with pytest.raises(getattr(errors, name)) as caught:
        await probe.fail(kind, "what went wrong", grpc_code)
    assert type(caught.value) is getattr(errors, name)
    assert caught.value.args == ("what went wrong",)
    assert caught.value.grpc_code == grpc_code


@pytest.mark.parametrize(
    "code, name, message",
    [
        (3, "QueryError", "code: 'Client specified an invalid argument', message: \"bad \\\"q\\\"\""),
        (0, "ProtocolError", "code: 'The operation completed successfully', message: \"bad \\\"q\\\"\""),
        (8, "FuelExhaustedError", "code: 'Some resource has been exhausted', message: \"bad \\\"q\\\"\""),
        (14, "ConnectionFailedError", "code: 'The service is currently unavailable', message: \"bad \\\"q\\\"\""),
        (16, "AuthenticationError", "code: 'The request does not have valid authentication credentials', message: \"bad \\\"q\\\"\""),
    ],
)
def test_a_status_is_raised_with_its_text_and_code(code, name, message):
    with pytest.raises(getattr(errors, name)) as caught:
        probe.status_error(code, 'bad "q"')
    assert str(caught.value) == message
    assert caught.value.grpc_code == code


def test_an_empty_status_message_gives_the_description_only():
    with pytest.raises(errors.TransactionError) as caught:
        probe.status_error(9, "")
    assert str(caught.value) == "code: 'The system is not in a state required for the operation's execution'"


@pytest.mark.parametrize(
    "errors_source, expected",
    [
        pytest.param(None, "ModuleNotFoundError velsar.errors", id="module-missing"),
        pytest.param("", "AttributeError", id="class-missing"),
        pytest.param(
            "class ClosedError(Exception):\n    pass\n", "TypeError", id="no-grpc_code-keyword"
        ),
        pytest.param(
            "class ClosedError:\n    def __init__(self, m, grpc_code=None):\n        pass\n",
            "TypeError exceptions must derive from BaseException",
            id="not-an-exception",
        ),
    ],
)
def test_a_broken_errors_module_raises_that_failure_instead(partial_package, errors_source, expected):
    extra = {} if errors_source is None else {"errors": errors_source}
    root = partial_package(["values", "_api"], extra=extra)
    result = run_python(
        "import asyncio, _velsar_bridge_probe as probe\n"
        "async def main():\n"
        "    try:\n"
        "        await probe.fail(9, 'connection closed', None)\n"
        "    except BaseException as e:\n"
        "        print(type(e).__name__, getattr(e, 'name', None) or str(e))\n"
        "asyncio.run(main())\n",
        path_first=[root],
    )
    assert result.stdout.strip().startswith(expected)
