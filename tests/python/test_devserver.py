"""The development server keeps what it acknowledged: killed with SIGKILL in the middle of a
stream of transactions and started again on the same port and store, it has every acknowledged
transaction exactly once, for a peer that stayed connected and for fresh ones. Data it refuses
raises TransactionError."""

from __future__ import annotations

import asyncio
import random
from collections import Counter

import pytest

from velsar import errors
from velsar import _velsar_postgres as ext
from velsar.values import Keyword

from conftest import edn

CURRENT = type("View", (), {"kind": "current", "value": None})()

# Not unique: a transaction applied twice would make a second entity.
ITEM = {Keyword("db/ident"): Keyword("item/n"), Keyword("db/valueType"): Keyword("db.type/long"),
        Keyword("db/cardinality"): Keyword("db.cardinality/one")}
ITEMS_QUERY = edn("[:find ?e ?n :where [?e :item/n ?n]]")


async def item_counts(peer, basis: int | None = None) -> Counter:
    """How often each item is there, as of `basis` (default: the transactor's basis now)."""
    db = await peer.sync()
    view = CURRENT if basis is None else type("View", (), {"kind": "as_of", "value": basis})()
    rows = await db.query(view, ITEMS_QUERY, ())
    return Counter(n for _, n in rows)


async def basis_of(peer) -> int:
    return (await (await peer.sync()).stats(CURRENT)).basis_t


async def crash_loop(devserver, args: list[str], database: str) -> None:
    server = devserver("--database", database, *args)
    address = server.address
    peer = await ext.connect_local([server.endpoint()], database=database)
    await peer.transact([ITEM])
    acked: list[int] = []
    unknown: list[int] = []
    refused: list[str] = []
    counter = 0
    rng = random.Random(30)

    async def transact_forever():
        nonlocal counter
        while True:
            counter += 1
            n = counter
            try:
                await peer.transact([{Keyword("item/n"): n}])
                acked.append(n)
            except errors.TransactionError as e:
                refused.append(str(e))
            except (errors.VelsarError, asyncio.CancelledError):
                # The outcome of an attempt cut short is unknown: applied once or not at all.
                unknown.append(n)
                if asyncio.current_task().cancelling():
                    raise

    for _ in range(20):
        task = asyncio.create_task(transact_forever())
        await asyncio.sleep(rng.uniform(0.05, 0.25))
        server.kill()
        server = devserver("--database", database, *args, listen=address)
        # The loop goes on against the restarted server before the next round.
        seen = len(acked)
        for _ in range(200):
            if len(acked) > seen:
                break
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert refused == []
    assert len(acked) > 20

    def check(counts: Counter) -> None:
        missing = [n for n in acked if counts[n] != 1]
        assert missing == []
        assert all(c == 1 for c in counts.values())
        assert set(counts) <= set(acked) | set(unknown)

    check(await item_counts(peer))
    # An attempt cut short by the cancel may still land after that: compare at one basis.
    fresh = await ext.connect_local([server.endpoint()], database=database)
    direct = await ext.connect_local([server.endpoint()], database=database, direct_storage=True)
    basis = await basis_of(direct)
    stayed = await item_counts(peer, basis)
    check(stayed)
    assert await item_counts(fresh, basis) == stayed
    assert await item_counts(direct, basis) == stayed
    for p in (peer, fresh, direct):
        await p.close()


async def test_killed_server_keeps_every_acknowledged_transaction_in_a_file_store(devserver, tmp_path):
    await crash_loop(devserver, ["--store", str(tmp_path / "data")], "crash")


async def test_killed_server_keeps_every_acknowledged_transaction_in_postgres(devserver, postgres_conninfo):
    database = f"crash{random.randrange(1 << 30)}"
    await crash_loop(devserver, ["--postgres", postgres_conninfo], database)


async def test_refused_transaction_data_raises_transaction_error(devserver, tmp_path):
    server = devserver("--store", str(tmp_path / "data"))
    peer = await ext.connect_local([server.endpoint()], database="db")
    await peer.transact([ITEM])
    for forms, message in (
        ([[Keyword("db/add"), "x", Keyword("no/such"), 1]], 'unknown attribute :no/such in [:db/add'),
        ([{Keyword("item/n"): "seven"}], 'value \\"seven\\" is not a Long in {:item/n'),
    ):
        with pytest.raises(errors.TransactionError) as caught:
            await peer.transact(forms)
        assert caught.value.grpc_code == 10  # ABORTED
        assert str(caught.value).startswith("code: 'The operation was aborted', message: ")
        assert message in str(caught.value)
    report = await peer.transact([{Keyword("item/n"): 7}])
    assert report.basis_t == 2
    await peer.close()


async def test_a_restart_drops_a_torn_log_tail_and_keeps_the_rest(devserver, tmp_path):
    data = tmp_path / "data"
    server = devserver("--store", str(data))
    peer = await ext.connect_local([server.endpoint()], database="db")
    await peer.transact([ITEM])
    await peer.transact([{Keyword("item/n"): 1}])
    await peer.close()
    server.kill()
    # A crash in the middle of writing a third record: its length and a part of it.
    log = data / "txlog"
    size = log.stat().st_size
    with open(log, "ab") as f:
        f.write(b"\x00\x00\x01\x00" + b"0123456789abcdef" + b"partial")
    again = devserver("--store", str(data))
    warning = again.process.stderr.readline()
    assert warning.startswith(f"velsar-devserver: warning: {log}: dropped a torn last record at byte {size} ")
    assert log.stat().st_size == size
    peer = await ext.connect_local([again.endpoint()], database="db")
    assert await item_counts(peer) == Counter({1: 1})
    report = await peer.transact([{Keyword("item/n"): 2}])
    assert report.basis_t == 3
    await peer.close()


def test_a_store_of_another_database_stops_the_start(devserver, tmp_path):
    data = tmp_path / "data"
    devserver("--store", str(data)).stop()
    with pytest.raises(RuntimeError, match='holds the snapshot of database "db", not of "other"'):
        devserver("--database", "other", "--store", str(data))
