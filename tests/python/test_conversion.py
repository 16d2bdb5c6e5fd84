"""Conversion of Python values to EDN and back, through the wire codec, via _roundtrip."""

from __future__ import annotations

import math
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from velsar import _velsar_postgres as ext
from velsar.values import EdnList, EntityId, Keyword, Symbol, Tagged

UTC = timezone.utc
roundtrip = ext._roundtrip


class Opaque:
    pass


class Indexable:
    def __index__(self):
        return 41


class MyInt(int):
    pass


class MyDict(dict):
    pass


# Each row: a value and what _roundtrip gives for it.
SAME_OR_CONVERTED = [
    pytest.param(None, None, id="None"),
    pytest.param(True, True, id="True"),
    pytest.param(False, False, id="False"),
    pytest.param(0, 0, id="zero"),
    pytest.param(2**63 - 1, 2**63 - 1, id="int-max"),
    pytest.param(-(2**63), -(2**63), id="int-min"),
    pytest.param(MyInt(5), 5, id="int-subclass"),
    pytest.param(Indexable(), 41, id="__index__"),
    pytest.param(1.5, 1.5, id="float"),
    pytest.param(float("inf"), float("inf"), id="inf"),
    pytest.param("", "", id="empty-str"),
    pytest.param("héllo \x00 \U0001f600", "héllo \x00 \U0001f600", id="str"),
    pytest.param(b"", b"", id="empty-bytes"),
    pytest.param(b"\x00\xff", b"\x00\xff", id="bytes"),
    pytest.param([1, "a", None], [1, "a", None], id="list"),
    pytest.param((1, 2), [1, 2], id="tuple-becomes-list"),
    pytest.param({3: "c", 1: "a"}, {1: "a", 3: "c"}, id="dict"),
    pytest.param(MyDict(a=1), {"a": 1}, id="dict-subclass"),
    pytest.param({1, 2}, frozenset({1, 2}), id="set"),
    pytest.param(frozenset(), frozenset(), id="empty-frozenset"),
    pytest.param(
        [1, (2, [3]), {"a": {4, 5}, "b": []}, frozenset({"x"})],
        [1, [2, [3]], {"a": frozenset({4, 5}), "b": []}, frozenset({"x"})],
        id="nested",
    ),
    pytest.param(Keyword("db/ident"), Keyword("db/ident"), id="Keyword"),
    pytest.param(Keyword("a"), Keyword("a"), id="Keyword-no-namespace"),
    pytest.param(Keyword("a/b/c"), Keyword("a/b/c"), id="Keyword-two-slashes"),
    pytest.param(Keyword("/x"), Keyword("/x"), id="Keyword-leading-slash"),
    pytest.param(Symbol("?e"), Symbol("?e"), id="Symbol"),
    pytest.param(EntityId(0), EntityId(0), id="EntityId-0"),
    pytest.param(EntityId(2**63 - 1), EntityId(2**63 - 1), id="EntityId-max"),
    pytest.param(EdnList([1, "a"]), EdnList([1, "a"]), id="EdnList"),
    pytest.param(EdnList([]), EdnList([]), id="EdnList-empty"),
    pytest.param(Tagged("tx", 5), Tagged("tx", 5), id="Tagged"),
    pytest.param(Tagged("point", [1, 2]), Tagged("point", [1, 2]), id="Tagged-vector"),
    pytest.param(
        datetime(2024, 2, 29, 12, 34, 56, 789123, tzinfo=UTC),
        datetime(2024, 2, 29, 12, 34, 56, 789000, tzinfo=UTC),
        id="datetime-aware-to-ms",
    ),
    pytest.param(datetime(1970, 1, 1), datetime(1970, 1, 1, tzinfo=UTC), id="datetime-naive"),
    pytest.param(
        datetime(1970, 1, 1, 2, tzinfo=timezone(timedelta(hours=2))),
        datetime(1970, 1, 1, tzinfo=UTC),
        id="datetime-offset",
    ),
    pytest.param(
        datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        id="datetime-minus-1ms",
    ),
    pytest.param(datetime.max, datetime.max.replace(microsecond=999000, tzinfo=UTC), id="max"),
    pytest.param(
        uuid.UUID("12345678-1234-5678-1234-567812345678"),
        uuid.UUID("12345678-1234-5678-1234-567812345678"),
        id="UUID",
    ),
]


@pytest.mark.parametrize("value, expected", SAME_OR_CONVERTED)
def test_roundtrip_converts(value, expected):
    result = roundtrip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_floats_keep_nan_and_negative_zero():
    assert math.isnan(roundtrip(float("nan")))
    zero = roundtrip(-0.0)
    assert zero == 0.0 and math.copysign(1.0, zero) == -1.0


def test_true_stays_bool_inside_collections():
    assert [type(x) for x in roundtrip([True, 1])] == [bool, int]


def test_dict_comes_back_ordered_by_key():
    assert list(roundtrip({3: "c", 1: "a", 2: "b"})) == [1, 2, 3]


def test_keys_equal_after_conversion_all_travel_and_the_last_wins():
    first = datetime(2024, 1, 1, 0, 0, 0, 1000, tzinfo=UTC)
    second = first + timedelta(microseconds=500)  # the same millisecond
    assert roundtrip({first: "first", second: "second"}) == {
        datetime(2024, 1, 1, 0, 0, 0, 1000, tzinfo=UTC): "second"
    }
    assert roundtrip({first, second}) == frozenset({datetime(2024, 1, 1, 0, 0, 0, 1000, tzinfo=UTC)})


@pytest.mark.parametrize(
    "value, error, message",
    [
        pytest.param(2**63, TypeError, "unsupported Velsar boundary value: int", id="2^63"),
        pytest.param(-(2**63) - 1, TypeError, "unsupported Velsar boundary value: int", id="-2^63-1"),
        pytest.param(10**40, TypeError, "unsupported Velsar boundary value: int", id="10^40"),
        pytest.param(Opaque(), TypeError, "unsupported Velsar boundary value: Opaque", id="object"),
        pytest.param(bytearray(b"x"), TypeError, "unsupported Velsar boundary value: bytearray", id="bytearray"),
        pytest.param([1, [Opaque()]], TypeError, "unsupported Velsar boundary value: Opaque", id="nested-object"),
        pytest.param(1j, TypeError, "unsupported Velsar boundary value: complex", id="complex"),
        pytest.param(EntityId(2**63), OverflowError, "entity id exceeds the boundary range", id="eid-2^63"),
        pytest.param(EntityId(-1), OverflowError, None, id="eid-negative"),
        pytest.param(EntityId("7"), TypeError, None, id="eid-str"),
        pytest.param(Tagged("inst", 5), ValueError, 'tag "inst" is reserved for a dedicated Velsar boundary type', id="tag-inst"),
        pytest.param(Tagged("eid", 5), ValueError, 'tag "eid" is reserved', id="tag-eid"),
        pytest.param(Tagged("uuid", 5), ValueError, 'tag "uuid" is reserved', id="tag-uuid"),
        pytest.param(Tagged("bytes", 5), ValueError, 'tag "bytes" is reserved', id="tag-bytes"),
        pytest.param("\ud800", UnicodeEncodeError, None, id="lone-surrogate"),
        pytest.param({"k": "\udfff"}, UnicodeEncodeError, None, id="lone-surrogate-nested"),
        pytest.param(Keyword("\ud800"), UnicodeEncodeError, None, id="lone-surrogate-keyword"),
        pytest.param({(1, 2): "a"}, TypeError, "unhashable", id="key-becomes-list"),
        pytest.param(frozenset({(1, 2)}), TypeError, "unhashable", id="element-becomes-list"),
        pytest.param(
            datetime.min.replace(tzinfo=timezone(timedelta(hours=1))),
            (ValueError, OverflowError),
            None,
            id="datetime-before-year-1",
        ),
    ],
)
def test_roundtrip_refuses(value, error, message):
    with pytest.raises(error) as caught:
        roundtrip(value)
    if message is not None:
        assert message in str(caught.value)


def nested_list(depth: int):
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_nesting_up_to_the_limit_converts():
    result = roundtrip(nested_list(256))
    for _ in range(255):
        assert len(result) == 1
        result = result[0]
    assert result == []


@pytest.mark.parametrize("depth", [257, 100_000])
def test_deeper_nesting_is_a_clear_error(depth):
    with pytest.raises(ValueError, match="deeper than 256 levels"):
        roundtrip(nested_list(depth))


def test_deep_nesting_through_every_collection_is_refused():
    value: object = 1
    for i in range(300):
        value = [(value,), {"k": value}, EdnList([value]), Tagged("t", value)][i % 4]
    with pytest.raises(ValueError, match="deeper than 256 levels"):
        roundtrip(value)
    nested_sets: frozenset = frozenset()
    for _ in range(300):
        nested_sets = frozenset({nested_sets})
    with pytest.raises(ValueError, match="deeper than 256 levels"):
        roundtrip(nested_sets)


def test_a_dict_changed_by_the_conversion_ends_it_with_an_error():
    target: dict = {}

    class Growing(Keyword):
        # Read during the conversion: adds keys to the dict being converted.
        @property
        def value(self):
            for i in range(100):
                target[f"k{i}"] = i
            return "kw"

    target["a"] = Growing.__new__(Growing)
    target["b"] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        roundtrip(target)


def test_a_set_changed_by_the_conversion_ends_it_with_an_error():
    target: set = set()

    class Growing(Symbol):
        __hash__ = object.__hash__
        __eq__ = object.__eq__

        @property
        def value(self):
            target.update(range(100))
            return "s"

    target.add(Growing.__new__(Growing))
    target.add(-1)
    with pytest.raises(RuntimeError):
        roundtrip(target)


def test_a_list_shrunk_by_the_conversion_does_not_crash():
    items: list = []

    class Shrinking(Symbol):
        @property
        def value(self):
            items.clear()
            return "s"

    items.extend([Shrinking.__new__(Shrinking), 1, 2, 3])
    result = roundtrip(items)
    assert result == [Symbol("s")]


@pytest.mark.parametrize("size", [1, 9, 200], ids=["one-key", "nine-keys", "resized-dict"])
def test_keyword_keys_are_found_by_equal_keywords(size):
    value = {Keyword(f"key/n{i}"): i for i in range(size)}
    value[Keyword("key/nested")] = [{Keyword("key/n0"): "inner"}]
    for _ in range(2):  # the keywords made at first, then shared by later conversions
        back = roundtrip(value)
        assert all(back[Keyword(f"key/n{i}")] == i for i in range(size))
        assert back[Keyword("key/nested")][0][Keyword("key/n0")] == "inner"
        assert Keyword("key/absent") not in back
        assert back == value


def test_keyword_keys_sit_beside_keys_of_other_kinds():
    value = {Keyword("a"): 1, "a": 2, 3: 3, Symbol("a"): 4, EntityId(5): 5}
    back = roundtrip(value)
    assert back == value
    assert back[Keyword("a")] == 1 and back["a"] == 2 and back[Symbol("a")] == 4


# ---- a pattern judged without converting it ----

class KeywordChild(Keyword):
    pass


class PlainDict(dict):
    pass


def given_values():
    """Values that convert to equal or nearly equal EDN in many ways, and some that do not convert."""
    k = Keyword
    return [
        None, True, False, 0, 1, -1, 2**63 - 1, 2**63, 0.0, -0.0, 1.0, "", "a", "é", "\ud800",
        MyInt(1), Indexable(), b"a",
        k("a"), k("a/b"), k("/a"), k("a/"), k("a/b/c"), k(""), KeywordChild("a"), Symbol("a"),
        Symbol("a/b"), k(1), EdnList([k("a")]), EntityId(1), Tagged("t", 1),
        [], (), [k("a")], (k("a"),), [k("a"), k("b")], [k("b"), k("a")], [[k("a")]], [k("a"), 1],
        [k("a"), True], [k("a"), 1.0], {k("a"): [k("b")]}, PlainDict({k("a"): [k("b")]}),
        {k("a"): [k("b")], k("c"): 1}, {k("c"): 1, k("a"): [k("b")]}, {k("a"): (k("b"),)},
        {1: "x"}, {True: "x"}, {"a": 1}, {k("a"): 1, "a": 1}, {(1, 2): 3}, {k("a"): {k("b"): 2}},
        [k("name"), k("age"), {k("follows"): [k("name")]}],
        [k("name"), k("age"), {k("follows"): [k("name"), k("age")]}],
        [[k("age"), k("default"), 0]], [[k("age"), k("default"), False]],
        [[k("age"), k("default"), 0.0]], [[k("age"), k("default"), -0.0]], {1, 2}, Opaque(),
    ]


def test_a_value_judged_to_give_an_edn_converts_to_it():
    probe = pytest.importorskip("_velsar_bridge_probe")
    # Whenever the binding judges that a value gives what another converts to, both convert to
    # the same EDN; and it says so for every value of the types it judges, against itself.
    values = given_values()
    judged = 0
    for value in values:
        for other in values:
            said = probe.gives(value, other)
            if said is None:  # `other` does not convert
                continue
            if said:
                judged += 1
                assert probe.encode(value) == probe.encode(other), (value, other)
    assert judged > len(values) // 2
    plain = [[Keyword("a"), Keyword("a/b"), Keyword("/a"), Symbol("s"), 1, True, None, "x"],
             ({Keyword("a"): (Keyword("b"), [1])}, {"k": -5, 2: False})]
    for value in plain:
        assert probe.gives(value, value) is True


def test_judging_a_value_raises_nothing_and_survives_python_code_it_runs(monkeypatch):
    probe = pytest.importorskip("_velsar_bridge_probe")
    # A Keyword whose text cannot be read is judged not to give anything; nothing is raised.
    broken = Keyword("a")
    object.__setattr__(broken, "value", 5)
    assert probe.gives([broken], [Keyword("a")]) is False
    # A list that its own element's text reading empties is read with care.
    victim = [Keyword("a"), Keyword("b")]
    other = [Keyword("a"), Keyword("b")]
    assert probe.gives(victim, other) is True
    reads = []

    def value(self):
        # The conversion of `other` reads two texts; the judging of `victim` reads the third.
        reads.append(self)
        if len(reads) == 3:
            victim.clear()
        return self.__dict__["value"]

    monkeypatch.setattr(Keyword, "value", property(value), raising=False)
    assert probe.gives(victim, other) is False
    assert len(reads) == 3 and victim == []
