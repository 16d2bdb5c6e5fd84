"""Results of hundreds of rows through a local peer: whole and exact, keyword and entity objects
shared within one result, and the collector left as it was."""

from __future__ import annotations

import gc
from collections import namedtuple

import pytest

from velsar import _velsar_postgres as ext
from velsar.values import Keyword

from conftest import edn

View = namedtuple("View", "kind value")
CURRENT = View("current", None)
COUNT = 700  # enough rows that collections run while a result is being built

SCHEMA = [
    {Keyword("db/ident"): Keyword("item/n"), Keyword("db/valueType"): Keyword("db.type/long"),
     Keyword("db/cardinality"): Keyword("db.cardinality/one")},
    {Keyword("db/ident"): Keyword("item/kind"), Keyword("db/valueType"): Keyword("db.type/keyword"),
     Keyword("db/cardinality"): Keyword("db.cardinality/one")},
]


@pytest.fixture
async def items_db(devserver):
    peer = await ext.connect_local([devserver().endpoint()], database="db")
    try:
        await peer.transact(SCHEMA)
        report = await peer.transact([
            {Keyword("db/id"): f"i{n}", Keyword("item/n"): n,
             Keyword("item/kind"): Keyword("kind/even" if n % 2 == 0 else "kind/odd")}
            for n in range(COUNT)
        ])
        yield report.db_after, report.tempids
    finally:
        await peer.close()


@pytest.mark.parametrize("collector", [True, False], ids=["collector-on", "collector-off"])
async def test_a_large_query_result_is_whole_and_shares_its_keywords(items_db, collector):
    db, tempids = items_db
    was = gc.isenabled()
    gc.enable() if collector else gc.disable()
    try:
        query = edn("[:find ?e ?n ?k :where [?e :item/n ?n] [?e :item/kind ?k]]")
        rows = await db.query(CURRENT, query, ())
        assert gc.isenabled() is collector
    finally:
        gc.enable() if was else gc.disable()
    expected = sorted([tempids[f"i{n}"], n, Keyword("kind/even" if n % 2 == 0 else "kind/odd")]
                      for n in range(COUNT))
    assert sorted(rows) == expected
    kinds = {id(row[2]) for row in rows}
    assert len(kinds) == 2


async def test_datom_values_of_one_read_share_their_keywords(items_db):
    db, _ = items_db
    datoms = await db.datoms(CURRENT, "aevt", (Keyword("item/kind"),), 0)
    assert len(datoms) == COUNT
    assert {d.v for d in datoms} == {Keyword("kind/even"), Keyword("kind/odd")}
    assert len({id(d.v) for d in datoms}) == 2
