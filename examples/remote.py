#!/usr/bin/env python3
"""The same database through a peer server: a remote peer.

A remote peer keeps no replica: every read and every transaction is one call to a peer server.
Start the development server with its peer server, run the quickstart against it, then this:

    build/testing/velsar-devserver --listen 127.0.0.1:0 --database demo --store /tmp/demo \\
        --peer-server
    python examples/quickstart.py --endpoint http://127.0.0.1:PORT --database demo
    python examples/remote.py --endpoint http://127.0.0.1:PORT --database demo

(`scripts/demo` does all three.) It reads the people the quickstart added, adds one more
through the peer server and reads the change back.

Arguments fall back to the environment: VELSAR_PEER_SERVER (else VELSAR_ENDPOINT),
VELSAR_DATABASE.
"""

from __future__ import annotations

import argparse
import asyncio
import os

from quickstart import CURRENT, AGE_OF, L, K, S, View, edn
from velsar import _velsar_postgres as velsar

# [:find ?name ?city :where [?p :person/name ?name] [?p :person/city ?city]]
EVERYONE = [
    K("find"), S("?name"), S("?city"),
    K("where"),
    [S("?p"), K("person/name"), S("?name")],
    [S("?p"), K("person/city"), S("?city")],
]

# [:find [?name ...] :in $ ?followed
#  :where [?f :person/name ?followed] [?p :person/follows ?f] [?p :person/name ?name]]
FOLLOWERS_OF = [
    K("find"), [S("?name"), S("...")],
    K("in"), S("$"), S("?followed"),
    K("where"),
    [S("?f"), K("person/name"), S("?followed")],
    [S("?p"), K("person/follows"), S("?f")],
    [S("?p"), K("person/name"), S("?name")],
]

# [:find (count ?p) . :where [?p :person/name]]
HEAD_COUNT = [
    K("find"), L(S("count"), S("?p")), S("."),
    K("where"),
    [S("?p"), K("person/name")],
]


async def main(endpoint: str, database: str) -> None:
    peer = await velsar.connect_remote(endpoint, database=database)
    try:
        print(f'remote peer for database "{peer.database_name}" at {endpoint}')
        db = await peer.db()

        print("everyone, as the peer server answers:")
        for name, city in sorted(await db.query(CURRENT, EVERYONE, ())):
            print(f"  {name} in {edn(city)}")

        # Lookup refs name existing entities in transaction data too.
        margaret = [
            {K("db/id"): "margaret", K("person/name"): "Margaret", K("person/age"): 39,
             K("person/city"): K("city/boston"),
             K("person/follows"): [[K("person/name"), "Ada"]]},
        ]
        report = await peer.transact(margaret)
        print(f"Margaret added at t={report.basis_t} "
              f"as entity {report.tempids['margaret']}")
        after = report.db_after

        followers = await after.query(CURRENT, FOLLOWERS_OF, ("Ada",))
        print("Ada's followers: " + ", ".join(sorted(followers)))
        count_now = await after.query(CURRENT, HEAD_COUNT, ())
        count_before = await after.query(View("as_of", report.basis_before), HEAD_COUNT, ())
        print(f"people now: {count_now}; as of t={report.basis_before}: {count_before}")
        print(f"Ada's age: {await after.query(CURRENT, AGE_OF, ('Ada',))}")
    finally:
        await peer.close()


def arguments() -> argparse.Namespace:
    default = os.environ.get("VELSAR_PEER_SERVER") or os.environ.get("VELSAR_ENDPOINT")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--endpoint", default=default,
                        help="peer-server endpoint, e.g. http://127.0.0.1:4334"
                             " (VELSAR_PEER_SERVER, else VELSAR_ENDPOINT)")
    parser.add_argument("--database", default=os.environ.get("VELSAR_DATABASE", "demo"),
                        help="database name (VELSAR_DATABASE, default demo)")
    args = parser.parse_args()
    if not args.endpoint:
        parser.error("give --endpoint or set VELSAR_PEER_SERVER")
    return args


if __name__ == "__main__":
    args = arguments()
    asyncio.run(main(args.endpoint, args.database))
