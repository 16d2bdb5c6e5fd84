#!/usr/bin/env python3
"""A first session with velsar: a local peer over a development server.

Start a development server over a file-system store, then run this program:

    build/testing/velsar-devserver --listen 127.0.0.1:0 --database demo --store /tmp/demo
    python examples/quickstart.py --endpoint http://127.0.0.1:PORT --database demo

(`scripts/demo` does both.) The program connects with `connect_local`, reading the published
snapshot straight from the server's storage through a segment cache, defines a schema, adds a few
people, and then reads them back: a query, a query with a rule, an aggregate, a pull, a datom
scan and an as-of view. Names are unique identities, so a second run against the same server
finds the same five people (their tempids resolve to the entities of the first run).

Arguments fall back to the environment: VELSAR_ENDPOINT, VELSAR_DATABASE, VELSAR_CACHE_DIR.
"""

from __future__ import annotations

import argparse
import asyncio
import os
from dataclasses import dataclass
from typing import Any

from velsar import _velsar_postgres as velsar
from velsar.values import EdnList, Keyword, Symbol


@dataclass(frozen=True)
class View:
    """Which database value a read sees: the binding reads `kind` and `value`."""

    kind: str
    value: Any = None


CURRENT = View("current")

# Queries, rules and transaction data are EDN values written as Python values: a keyword is a
# Keyword, a symbol a Symbol, a vector a list, a list an EdnList and a map a dict. The EDN text
# of each form is in the comment above it.
K, S = Keyword, Symbol


def L(*items: Any) -> EdnList:
    return EdnList(items)


def attribute(ident: str, value_type: str, many: bool = False, unique: bool = False) -> dict:
    definition = {
        K("db/ident"): K(ident),
        K("db/valueType"): K("db.type/" + value_type),
        K("db/cardinality"): K("db.cardinality/many" if many else "db.cardinality/one"),
    }
    if unique:
        definition[K("db/unique")] = K("db.unique/identity")
    return definition


SCHEMA = [
    attribute("person/name", "string", unique=True),
    attribute("person/age", "long"),
    attribute("person/city", "keyword"),
    attribute("person/follows", "ref", many=True),
]

# Entity maps; the strings under :db/id are tempids, and a tempid names the same new entity
# wherever it appears in the transaction.
PEOPLE = [
    {K("db/id"): "ada", K("person/name"): "Ada", K("person/age"): 36,
     K("person/city"): K("city/london"), K("person/follows"): ["grace", "alan"]},
    {K("db/id"): "alan", K("person/name"): "Alan", K("person/age"): 41,
     K("person/city"): K("city/london")},
    {K("db/id"): "grace", K("person/name"): "Grace", K("person/age"): 45,
     K("person/city"): K("city/new-york"), K("person/follows"): ["barbara"]},
    {K("db/id"): "barbara", K("person/name"): "Barbara", K("person/age"): 34,
     K("person/city"): K("city/boston"), K("person/follows"): ["ada"]},
    {K("db/id"): "edsger", K("person/name"): "Edsger", K("person/age"): 52,
     K("person/city"): K("city/austin")},
]

# [:find ?name ?age
#  :in $ ?city
#  :where [?p :person/city ?city] [?p :person/name ?name] [?p :person/age ?age]]
PEOPLE_IN_CITY = [
    K("find"), S("?name"), S("?age"),
    K("in"), S("$"), S("?city"),
    K("where"),
    [S("?p"), K("person/city"), S("?city")],
    [S("?p"), K("person/name"), S("?name")],
    [S("?p"), K("person/age"), S("?age")],
]

# [[(reaches ?a ?b) [?a :person/follows ?b]]
#  [(reaches ?a ?b) [?a :person/follows ?m] (reaches ?m ?b)]]
REACHES = [
    [L(S("reaches"), S("?a"), S("?b")),
     [S("?a"), K("person/follows"), S("?b")]],
    [L(S("reaches"), S("?a"), S("?b")),
     [S("?a"), K("person/follows"), S("?m")],
     L(S("reaches"), S("?m"), S("?b"))],
]

# [:find [?name ...]
#  :in $ % ?start
#  :where [?s :person/name ?start] (reaches ?s ?p) [?p :person/name ?name]]
REACHED_FROM = [
    K("find"), [S("?name"), S("...")],
    K("in"), S("$"), S("%"), S("?start"),
    K("where"),
    [S("?s"), K("person/name"), S("?start")],
    L(S("reaches"), S("?s"), S("?p")),
    [S("?p"), K("person/name"), S("?name")],
]

# [:find ?city (count ?p) (max ?age)
#  :where [?p :person/city ?city] [?p :person/age ?age]]
PER_CITY = [
    K("find"), S("?city"), L(S("count"), S("?p")), L(S("max"), S("?age")),
    K("where"),
    [S("?p"), K("person/city"), S("?city")],
    [S("?p"), K("person/age"), S("?age")],
]

# [:find ?age . :in $ ?name :where [?p :person/name ?name] [?p :person/age ?age]]
AGE_OF = [
    K("find"), S("?age"), S("."),
    K("in"), S("$"), S("?name"),
    K("where"),
    [S("?p"), K("person/name"), S("?name")],
    [S("?p"), K("person/age"), S("?age")],
]

# [:person/name :person/age {:person/follows [:person/name :person/city]}]
PERSON_PATTERN = [
    K("person/name"), K("person/age"),
    {K("person/follows"): [K("person/name"), K("person/city")]},
]


def edn(value: Any) -> str:
    """The value in EDN notation, for printing."""
    if isinstance(value, Keyword):
        return ":" + value.value
    if isinstance(value, Symbol):
        return value.value
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "nil"
    if isinstance(value, list):
        return "[" + " ".join(edn(v) for v in value) + "]"
    if isinstance(value, EdnList):
        return "(" + " ".join(edn(v) for v in value.items) + ")"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{edn(k)} {edn(v)}" for k, v in value.items()) + "}"
    return str(value)


async def main(endpoint: str, database: str, cache_dir: str) -> None:
    peer = await velsar.connect_local(
        [endpoint],
        database=database,
        direct_storage=True,
        segment_cache_directory=cache_dir,
        segment_cache_capacity_bytes=64 * 1024 * 1024,
    )
    try:
        print(f'connected to database "{peer.database_name}" at {endpoint}')

        schema = await peer.transact(SCHEMA)
        print(f"schema: {len(SCHEMA)} attributes defined at t={schema.basis_t}")

        added = await peer.transact(PEOPLE)
        print(f"people: {len(added.tempids)} entities written at t={added.basis_t}")
        ids = added.tempids  # tempid -> entity id
        db = added.db_after

        print("people in London (query with an input):")
        for name, age in sorted(await db.query(CURRENT, PEOPLE_IN_CITY, (K("city/london"),))):
            print(f"  {name}, {age}")

        print("whom Ada reaches through :person/follows (query with a rule):")
        reached = await db.query(CURRENT, REACHED_FROM, (REACHES, "Ada"))
        print("  " + ", ".join(sorted(reached)))

        print("people and oldest age per city (aggregate):")
        for city, count, oldest in sorted(await db.query(CURRENT, PER_CITY, ()),
                                          key=lambda row: row[0].value):
            people = "person" if count == 1 else "people"
            print(f"  {edn(city)}: {count} {people}, oldest {oldest}")

        print("Ada, pulled by her lookup ref [:person/name \"Ada\"]:")
        ada = await db.pull(CURRENT, PERSON_PATTERN, [K("person/name"), "Ada"])
        ada[K("person/follows")].sort(key=lambda friend: friend[K("person/name")])
        print("  " + edn(ada))

        print("datoms of :person/city (index aevt):")
        names = {entity: tempid for tempid, entity in ids.items()}
        for d in await db.datoms(CURRENT, "aevt", (K("person/city"),), 0):
            print(f"  [{names[d.e]} :person/city {edn(d.v)} added={edn(d.added)}]")

        birthday = await peer.transact([[K("db/add"), ids["ada"], K("person/age"), 37]])
        now = birthday.db_after
        print(f"Ada's birthday recorded at t={birthday.basis_t}")
        age_now = await now.query(CURRENT, AGE_OF, ("Ada",))
        age_then = await now.query(View("as_of", added.basis_t), AGE_OF, ("Ada",))
        print(f"Ada's age now: {age_now}; as of t={added.basis_t}: {age_then}")

        stats = await now.stats(CURRENT)
        print(f"stats at t={stats.basis_t}: {stats.datom_count} datoms, "
              f"{stats.entity_count} entities, {stats.attribute_count} attributes")
    finally:
        await peer.close()


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--endpoint", default=os.environ.get("VELSAR_ENDPOINT"),
                        help="transactor endpoint, e.g. http://127.0.0.1:4334 (VELSAR_ENDPOINT)")
    parser.add_argument("--database", default=os.environ.get("VELSAR_DATABASE", "demo"),
                        help="database name (VELSAR_DATABASE, default demo)")
    parser.add_argument("--cache-dir", default=os.environ.get("VELSAR_CACHE_DIR"),
                        help="segment cache directory (VELSAR_CACHE_DIR;"
                             " default ~/.cache/velsar/quickstart-segments)")
    args = parser.parse_args()
    if not args.endpoint:
        parser.error("give --endpoint or set VELSAR_ENDPOINT")
    return args


def default_cache_dir() -> str:
    """A segment cache directory of this user's, kept from one run to the next (the cache is
    meant to be reused; once the awaited close() has returned, the directory is free)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "velsar", "quickstart-segments")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


if __name__ == "__main__":
    args = arguments()
    asyncio.run(main(args.endpoint, args.database, args.cache_dir or default_cache_dir()))
