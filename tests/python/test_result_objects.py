"""Objects shared within one converted value (keywords across conversions), and the collector left
as it was found."""

from __future__ import annotations

import gc
import weakref

import pytest

from velsar import _velsar_postgres as ext
from velsar.values import EdnList, EntityId, Keyword, Tagged

roundtrip = ext._roundtrip


def test_equal_keywords_and_entity_ids_of_one_value_are_one_object():
    rows = [
        {Keyword("person/name"): "a", Keyword("ref"): EntityId(7)},
        {Keyword("person/name"): "b", Keyword("ref"): EntityId(7)},
        [Keyword("person/name"), Keyword("other"), EntityId(8), Tagged("t", Keyword("other"))],
    ]
    first, second, third = roundtrip(rows)
    name_1 = next(k for k in first if k == Keyword("person/name"))
    name_2 = next(k for k in second if k == Keyword("person/name"))
    assert name_1 is name_2 is third[0]
    assert third[1] is third[3].value
    assert third[0] is not third[1]
    assert first[Keyword("ref")] is second[Keyword("ref")]
    assert first[Keyword("ref")] == EntityId(7)
    assert third[2] == EntityId(8)


def test_keywords_are_shared_across_conversions_entity_ids_are_not():
    one = roundtrip([Keyword("k"), EntityId(1)])
    two = roundtrip([Keyword("k"), EntityId(1)])
    assert one == two
    assert one[0] is two[0]
    assert one[1] is not two[1]


def test_keywords_past_the_shared_ones_are_still_made_right():
    # More distinct keywords than are ever kept (this fills the process's shared keywords, so it
    # stays after the tests that count on them): the later ones are made anew, equal all the same.
    many = [Keyword(f"many/k{i}") for i in range(6000)]
    first, second = roundtrip(many), roundtrip(many)
    assert first == many and second == many
    assert first[-1] is not second[-1]
    late = roundtrip([Keyword("late"), Keyword("late")])
    assert late[0] is late[1]  # still one object within one value


UNHASHABLE_KEY = {(1, 2): "a vector key comes back as a list, which cannot be a key"}


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize(
    "value, error",
    [([[i, "x"] for i in range(5000)], None), (UNHASHABLE_KEY, TypeError)],
    ids=["many-rows", "failing"],
)
def test_the_collector_is_left_as_it_was(enabled, value, error):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        if error is None:
            assert roundtrip(value) == value
        else:
            with pytest.raises(error):
                roundtrip(value)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def lists_of(value):
    """Every list within `value` (lists, dict values, Tagged and EdnList payloads), itself too."""
    found, todo = [], [value]
    while todo:
        v = todo.pop()
        if isinstance(v, list):
            found.append(v)
            todo.extend(v)
        elif isinstance(v, dict):
            todo.extend(v.values())
        elif isinstance(v, Tagged):
            todo.append(v.value)
        elif isinstance(v, EdnList):
            todo.extend(v.items)
    return found


class Marker:
    """An object a weak reference can follow."""


@pytest.mark.parametrize("collector", [True, False], ids=["collector-on", "collector-off"])
def test_every_list_of_a_result_is_tracked_by_the_collector(collector):
    # A list the collector does not track would leak when a caller puts it in a cycle. Enough
    # rows that collections run while the result is being built.
    value = [
        *([i, [i, "x"]] for i in range(3000)),
        {Keyword("k"): [[1], [2, [3]]]},
        Tagged("t", [[4], []]),
        EdnList([[5, [6]], 7]),
    ]
    was = gc.isenabled()
    try:
        gc.enable() if collector else gc.disable()
        converted = roundtrip(value)
    finally:
        gc.enable() if was else gc.disable()
    assert converted == value
    lists = lists_of(converted)
    assert len(lists) == 2 * 3000 + 1 + 4 + 3 + 2
    assert all(gc.is_tracked(v) for v in lists)
    # A cycle through one of the result's lists is found and freed: the marker it holds goes.
    marker = Marker()
    seen = weakref.ref(marker)
    cycle = converted.pop(0)
    cycle.append(cycle)
    cycle.append(marker)
    del cycle, marker, lists
    gc.collect()
    assert seen() is None


def test_python_run_by_a_conversion_sees_the_collector_as_the_caller_left_it(monkeypatch):
    # Keywords not seen before are made by their class's own Python code, in the middle of the
    # conversion; another thread could run there too.
    seen = []
    made = Keyword.__init__

    def watching(self, value):
        seen.append(gc.isenabled())
        made(self, value)

    monkeypatch.setattr(Keyword, "__init__", watching)
    assert gc.isenabled()
    fresh = [[Keyword(f"watched/{id(seen)}-{i}")] for i in range(3)]
    seen.clear()
    assert roundtrip(fresh) == fresh
    assert seen == [True, True, True]
