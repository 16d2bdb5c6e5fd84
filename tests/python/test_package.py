"""Tests of the companion package ``velsar`` that the native client imports."""

from __future__ import annotations

import copy
import dataclasses
import os
import pickle
import subprocess
import sys
from datetime import date, datetime, timedelta, timezone, tzinfo

import pytest

from conftest import ERROR_CLASS_NAMES
from velsar import _api, errors, values
from velsar._api import Datom, DbStats, _TxReportData, _unix_millis
from velsar.values import EdnList, EntityId, Keyword, Symbol, Tagged

UTC = timezone.utc


# --- what the extension looks up ------------------------------------------


def test_every_name_the_extension_looks_up_is_present():
    for name in ERROR_CLASS_NAMES:
        assert isinstance(getattr(errors, name), type)
    for name in ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]:
        assert callable(getattr(values, name))
    for name in ["_unix_millis", "_TxReportData", "Datom", "DbStats"]:
        assert callable(getattr(_api, name))


def test_importing_the_package_imports_none_of_its_modules():
    code = (
        "import sys, velsar\n"
        "loaded = [m for m in ('velsar.errors', 'velsar.values', 'velsar._api')"
        " if m in sys.modules]\n"
        "assert not loaded, loaded\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


# --- errors -----------------------------------------------------------------


@pytest.mark.parametrize("name", ERROR_CLASS_NAMES)
@pytest.mark.parametrize("grpc_code", [None, 0, 3, 16])
def test_error_class_is_built_as_the_extension_builds_it(name, grpc_code):
    cls = getattr(errors, name)
    err = cls("code: 'Internal error'", grpc_code=grpc_code)
    assert isinstance(err, errors.VelsarError)
    assert isinstance(err, Exception)
    assert str(err) == "code: 'Internal error'"
    assert err.args == ("code: 'Internal error'",)
    assert err.grpc_code == grpc_code
    with pytest.raises(errors.VelsarError) as caught:
        raise err
    assert caught.value is err


@pytest.mark.parametrize("name", ERROR_CLASS_NAMES)
def test_error_grpc_code_defaults_to_none_and_is_keyword_only(name):
    cls = getattr(errors, name)
    assert cls("peer is closed").grpc_code is None
    with pytest.raises(TypeError):
        cls("peer is closed", 9)


def test_error_classes_are_ten_distinct_siblings():
    classes = [getattr(errors, name) for name in ERROR_CLASS_NAMES]
    assert len(set(classes)) == 10
    for cls in classes:
        assert cls.__bases__ == (errors.VelsarError,)
    public = {
        name
        for name in errors.__all__
        if isinstance(getattr(errors, name), type)
        and issubclass(getattr(errors, name), BaseException)
    }
    assert public == set(ERROR_CLASS_NAMES) | {"VelsarError"}


def test_error_repr_shows_the_grpc_code_only_when_present():
    assert repr(errors.ClosedError("peer is closed")) == "ClosedError('peer is closed')"
    assert (
        repr(errors.QueryError("bad query", grpc_code=3))
        == "QueryError('bad query', grpc_code=3)"
    )


@pytest.mark.parametrize("grpc_code", [None, 14])
def test_error_survives_pickle_and_copy_with_its_grpc_code(grpc_code):
    err = errors.ConnectionFailedError("transport error", grpc_code=grpc_code)
    for clone in (pickle.loads(pickle.dumps(err)), copy.copy(err)):
        assert type(clone) is errors.ConnectionFailedError
        assert clone.args == ("transport error",)
        assert clone.grpc_code == grpc_code


# --- value classes ----------------------------------------------------------

# Each row: a value, another built from equal fields, and one that differs.
VALUE_CASES = [
    pytest.param(Keyword("db/ident"), Keyword("db/ident"), Keyword("db/id"), id="Keyword"),
    pytest.param(Symbol("?e"), Symbol("?e"), Symbol("?f"), id="Symbol"),
    pytest.param(EntityId(42), EntityId(42), EntityId(43), id="EntityId"),
    pytest.param(EdnList([1, "a"]), EdnList((1, "a")), EdnList([1]), id="EdnList"),
    pytest.param(Tagged("tx", 5), Tagged("tx", 5), Tagged("tx", 6), id="Tagged"),
]


@pytest.mark.parametrize("value, same, other", VALUE_CASES)
def test_value_is_equal_by_value_with_a_consistent_hash(value, same, other):
    assert value is not same
    assert value == same and not (value != same)
    assert hash(value) == hash(same)
    assert value != other
    assert {value: "x"}[same] == "x"
    assert len({value, same, other}) == 2


@pytest.mark.parametrize("value, same, other", VALUE_CASES)
def test_value_refuses_changes_and_new_attributes(value, same, other):
    field = dataclasses.fields(value)[0].name
    with pytest.raises(AttributeError):
        setattr(value, field, "changed")
    with pytest.raises(AttributeError):
        delattr(value, field)
    with pytest.raises(AttributeError):
        value.extra = 1
    assert value == same


@pytest.mark.parametrize("value, same, other", VALUE_CASES)
def test_value_repr_rebuilds_an_equal_value(value, same, other):
    namespace = {cls.__name__: cls for cls in (Keyword, Symbol, EntityId, EdnList, Tagged)}
    assert eval(repr(value), namespace) == value


@pytest.mark.parametrize("value, same, other", VALUE_CASES)
def test_value_survives_pickle(value, same, other):
    assert pickle.loads(pickle.dumps(value)) == value


def test_values_of_different_classes_with_the_same_text_differ():
    assert Keyword("a") != Symbol("a")
    assert Keyword("a") != "a"
    assert EntityId(1) != 1
    assert EdnList([1, 2]) != [1, 2]
    assert EdnList([1, 2]) != (1, 2)
    assert len({Keyword("a"), Symbol("a"), Tagged("a", None)}) == 3


def test_value_attributes_are_those_the_extension_reads():
    assert Keyword("a/b").value == "a/b"
    assert Symbol("?e").value == "?e"
    assert EntityId(7).value == 7
    assert list(EdnList([1, 2]).items) == [1, 2]
    tagged = Tagged("tx", [1])
    assert (tagged.tag, tagged.value) == ("tx", [1])


def test_edn_list_copies_its_items_so_the_source_cannot_change_it():
    source = [1, 2]
    lst = EdnList(source)
    source.append(3)
    assert lst.items == (1, 2)
    assert EdnList(x for x in range(3)) == EdnList([0, 1, 2])
    assert EdnList([]).items == ()


def test_value_holding_an_unhashable_value_compares_but_cannot_be_hashed():
    # Vectors and maps come back as list and dict; like a tuple holding them,
    # the enclosing value is still equal by value but not hashable.
    assert Tagged("point", [1, 2]) == Tagged("point", [1, 2])
    assert EdnList([{"a": 1}]) == EdnList([{"a": 1}])
    with pytest.raises(TypeError):
        hash(Tagged("point", [1, 2]))
    with pytest.raises(TypeError):
        hash(EdnList([[1]]))


def test_values_the_extension_must_refuse_can_still_be_built():
    # The extension raises its own errors for these; the classes must not get
    # there first.
    assert EntityId(-1).value == -1
    assert EntityId(2**63).value == 2**63
    assert Tagged("inst", 5).tag == "inst"


def test_value_constructors_take_the_fields_by_position():
    with pytest.raises(TypeError):
        Keyword()
    with pytest.raises(TypeError):
        Tagged("tx")
    with pytest.raises(TypeError):
        EdnList([1], [2])


# --- _unix_millis ----------------------------------------------------------


class _NoOffset(tzinfo):
    """A tzinfo that does not know its offset, which makes a datetime naive."""

    def utcoffset(self, dt):
        return None


@pytest.mark.parametrize(
    "moment, millis",
    [
        pytest.param(datetime(1970, 1, 1, tzinfo=UTC), 0, id="epoch"),
        pytest.param(datetime(1970, 1, 1), 0, id="naive-epoch-is-utc"),
        pytest.param(datetime(1970, 1, 1, tzinfo=_NoOffset()), 0, id="no-offset-is-utc"),
        pytest.param(datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC), 1500, id="1500ms"),
        pytest.param(datetime(1970, 1, 1, 0, 0, 0, 999, tzinfo=UTC), 0, id="below-1ms-down"),
        pytest.param(datetime(1970, 1, 1, 0, 0, 0, 1999, tzinfo=UTC), 1, id="1.999ms-down"),
        pytest.param(datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), -1, id="-1ms"),
        pytest.param(datetime(1969, 12, 31, 23, 59, 59, 999999), -1, id="-1us-floors-to--1"),
        pytest.param(datetime(1969, 12, 31, 23, 59, 59, 998500, tzinfo=UTC), -2, id="-1.5ms"),
        pytest.param(
            datetime(1970, 1, 1, 2, 0, tzinfo=timezone(timedelta(hours=2))), 0, id="plus-2h"
        ),
        pytest.param(
            datetime(1969, 12, 31, 19, 0, tzinfo=timezone(timedelta(hours=-5))), 0, id="minus-5h"
        ),
        pytest.param(
            datetime(2024, 2, 29, 12, 34, 56, 789123, tzinfo=UTC), 1709210096789, id="2024"
        ),
        # Far from the epoch a float timestamp loses the last millisecond.
        pytest.param(datetime.max, 253402300799999, id="max-naive"),
        pytest.param(datetime.max.replace(tzinfo=UTC), 253402300799999, id="max-utc"),
        pytest.param(datetime.min, -62135596800000, id="min-naive"),
        pytest.param(
            datetime.min.replace(tzinfo=timezone(timedelta(hours=1))),
            -62135600400000,
            id="min-plus-1h",
        ),
    ],
)
def test_unix_millis_is_the_floor_of_milliseconds_since_the_epoch(moment, millis):
    result = _unix_millis(moment)
    assert type(result) is int
    assert result == millis


@pytest.mark.parametrize(
    "millis", [0, 1, -1, 999, -999, 1000, -1001, 1500, 1709210096789, -62135596800000]
)
def test_unix_millis_inverts_the_extensions_conversion_of_instants(millis):
    # The extension turns milliseconds into a datetime by whole seconds
    # (floored) plus the remainder as microseconds.
    seconds, remainder = divmod(millis, 1000)
    moment = datetime.fromtimestamp(0, tz=UTC) + timedelta(seconds=seconds)
    moment = moment.replace(microsecond=remainder * 1000)
    assert _unix_millis(moment) == millis


@pytest.mark.parametrize("not_a_datetime", [date(1970, 1, 1), 0, "1970-01-01", None])
def test_unix_millis_refuses_what_is_not_a_datetime(not_a_datetime):
    with pytest.raises(TypeError):
        _unix_millis(not_a_datetime)


# --- result records ---------------------------------------------------------


@pytest.mark.parametrize(
    "cls, names",
    [
        (_TxReportData, ["basis_before", "basis_t", "tx_instant", "tempids", "db_after"]),
        (Datom, ["e", "a", "v", "tx", "added"]),
        (DbStats, ["basis_t", "datom_count", "entity_count", "attribute_count"]),
    ],
)
def test_record_takes_its_fields_by_position_in_order(cls, names):
    args = [object() for _ in names]
    record = cls(*args)
    assert [getattr(record, name) for name in names] == args
    assert [f.name for f in dataclasses.fields(cls)] == names
    with pytest.raises(TypeError):
        cls(*args[:-1])
    with pytest.raises(AttributeError):
        setattr(record, names[0], 0)


def test_tx_report_keeps_the_objects_it_is_given():
    instant = datetime(2024, 1, 1, tzinfo=UTC)
    tempids = {"a": 17, "b": 18}
    db_after = object()
    report = _TxReportData(4, 5, instant, tempids, db_after)
    assert report.tx_instant is instant
    assert report.tempids is tempids
    assert list(report.tempids) == ["a", "b"]
    assert report.db_after is db_after


def test_datom_and_stats_are_equal_by_value_and_hashable():
    assert Datom(1, 10, Keyword("a"), 2**42 + 1, True) == Datom(
        1, 10, Keyword("a"), 2**42 + 1, True
    )
    assert Datom(1, 10, "v", 5, True) != Datom(1, 10, "v", 5, False)
    assert len({Datom(1, 10, "v", 5, True), Datom(1, 10, "v", 5, True)}) == 1
    assert DbStats(3, 100, 20, 7) == DbStats(3, 100, 20, 7)
    assert hash(DbStats(3, 100, 20, 7)) == hash(DbStats(3, 100, 20, 7))
    assert repr(DbStats(3, 100, 20, 7)) == (
        "DbStats(basis_t=3, datom_count=100, entity_count=20, attribute_count=7)"
    )
