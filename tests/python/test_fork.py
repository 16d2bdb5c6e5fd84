"""A child process made by fork (multiprocessing's "fork" start method) after the parent used the
module: the child makes its own run time, and what it inherited from the parent raises
ClosedError instead of hanging. Each child answers through a pipe within a hang guard."""

from __future__ import annotations

import asyncio
import gc
import multiprocessing
import time
from collections import namedtuple

import pytest

from velsar import errors
from velsar import _velsar_postgres as ext
from velsar.values import Keyword

from conftest import edn

# Guards against a hang, never a measure of speed.
HANG_GUARD = 60

CURRENT = namedtuple("View", "kind value")("current", None)
NAMES_QUERY = edn("[:find ?n :where [?e :person/name ?n]]")
SCHEMA = [{Keyword("db/ident"): Keyword("person/name"),
           Keyword("db/valueType"): Keyword("db.type/string"),
           Keyword("db/cardinality"): Keyword("db.cardinality/one")}]


def person(name: str) -> dict:
    return {Keyword("person/name"): name}


async def names(db) -> list:
    return sorted(row[0] for row in await db.query(CURRENT, NAMES_QUERY, ()))


def in_forked_child(work, *args):
    """Runs ``asyncio.run(work(*args))`` in a child made by fork and returns what it returned,
    or ("raised", class name, message) for an exception it raised."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)

    def main():
        try:
            send.send(asyncio.run(asyncio.wait_for(work(*args), HANG_GUARD)))
        except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
            send.send(("raised", type(e).__name__, str(e)))

    child = context.Process(target=main)
    child.start()
    send.close()
    try:
        if not receive.poll(HANG_GUARD):
            pytest.fail("the forked child did not answer")
        return receive.recv()
    finally:
        child.join(HANG_GUARD)
        if child.is_alive():
            child.kill()
            child.join()


async def inherited_outcomes(calls) -> list:
    """The class and message each inherited call raises (or "no error")."""
    out = []
    for call in calls:
        try:
            await asyncio.wait_for(call(), 10)
            out.append("no error")
        except errors.ClosedError as e:
            out.append(("ClosedError", str(e)))
    return out


FORKED_WITH_GRPC_RUNNING = (
    "this process was forked while its parent had gRPC running, which it cannot use: close every "
    'peer before fork, or start child processes with the "spawn" start method')


INHERITED = ("ClosedError", "peer belongs to the parent process (inherited through fork); "
                            "connect again in this process")


def test_a_child_forked_after_the_parent_closed_connects_and_queries_again(devserver):
    server = devserver()

    async def parent():
        peer = await ext.connect_local([server.endpoint()], database="db")
        await peer.transact(SCHEMA)
        report = await peer.transact([person("Ann")])
        assert await names(report.db_after) == ["Ann"]
        await peer.close()
        return peer, report.db_after

    peer, db = asyncio.run(parent())

    async def child():
        inherited = await inherited_outcomes([
            peer.db, peer.sync, lambda: peer.transact([]),
            lambda: db.query(CURRENT, NAMES_QUERY, ()), lambda: db.stats(CURRENT),
        ])
        await peer.close()  # closes nothing of the parent's, raises nothing
        local = await ext.connect_local([server.endpoint()], database="db")
        await local.transact([person("Bob")])
        found = await names(await local.db())
        await local.close()
        return inherited, found

    # gRPC shuts down on a run-time thread once the last channel is released, just after close()
    # completes; a child forked before that gets the clear error of the next test. Fork again
    # until the parent's gRPC is down (peers other tests left to the collector go first).
    gc.collect()
    for _ in range(100):
        outcome = in_forked_child(child)
        if outcome != ("raised", "ConnectionFailedError", FORKED_WITH_GRPC_RUNNING):
            break
        time.sleep(0.1)
    inherited, found = outcome
    assert inherited == [INHERITED] * 5
    assert found == ["Ann", "Bob"]
    # The parent is unaffected by its child.
    assert asyncio.run(names_through_a_new_peer(server)) == ["Ann", "Bob"]


async def names_through_a_new_peer(server) -> list:
    peer = await ext.connect_local([server.endpoint()], database="db")
    try:
        return await names(await peer.db())
    finally:
        await peer.close()


def test_a_child_forked_while_the_parent_is_connected_gets_a_clear_error(devserver):
    server = devserver("--peer-server")

    async def parent():
        local = await ext.connect_local([server.endpoint()], database="db")
        await local.transact(SCHEMA)
        remote = await ext.connect_remote(server.endpoint(), database="db")
        return local, remote, await remote.db()

    async def child(local, remote, remote_db):
        inherited = await inherited_outcomes([
            local.db, remote.db, lambda: remote_db.query(CURRENT, NAMES_QUERY, ())])
        refused = []
        for connect in (lambda: ext.connect_local([server.endpoint()], database="db"),
                        lambda: ext.connect_remote(server.endpoint(), database="db"),
                        lambda: ext._discover_storage_backend([server.endpoint()], database="db")):
            try:
                await connect()
                refused.append("no error")
            except errors.ConnectionFailedError as e:
                refused.append(str(e))
        return inherited, refused

    async def close(*peers):
        for peer in peers:
            await peer.close()

    local, remote, remote_db = asyncio.run(parent())
    try:
        inherited, refused = in_forked_child(child, local, remote, remote_db)
        assert inherited == [INHERITED] * 3
        assert refused == [FORKED_WITH_GRPC_RUNNING] * 3
        # The parent's peers still work.
        assert asyncio.run(names_of(remote)) == []
    finally:
        asyncio.run(close(local, remote))


async def names_of(peer) -> list:
    return await names(await peer.db())


def test_a_childs_reads_through_an_inherited_database_raise_whatever_its_pattern(devserver):
    # The parent's database keeps the parse of a pattern it pulled with; in the child, a pull with
    # that pattern or another one, and every other read, raises ClosedError at once, touching
    # nothing of the parent's (not even a lock one of its threads may have held at the fork).
    server = devserver()
    pattern = [Keyword("person/name")]

    async def parent():
        local = await ext.connect_local([server.endpoint()], database="db")
        await local.transact(SCHEMA)
        report = await local.transact([{**person("Ann"), Keyword("db/id"): "ann"}])
        db, ann = report.db_after, report.tempids["ann"]
        assert await db.pull(CURRENT, pattern, ann) == person("Ann")
        return local, db, ann

    async def child(db, ann):
        return await inherited_outcomes([
            lambda: db.pull(CURRENT, pattern, ann),
            lambda: db.pull(CURRENT, [Keyword("db/id")], ann),
            lambda: db.query(CURRENT, NAMES_QUERY, ()),
            lambda: db.datoms(CURRENT, "eavt", (), 0),
            lambda: db.stats(CURRENT)])

    async def pull_in_parent(db, pattern, ann):
        return await db.pull(CURRENT, pattern, ann)

    async def close(peer):
        await peer.close()

    local, db, ann = asyncio.run(parent())
    try:
        assert in_forked_child(child, db, ann) == [INHERITED] * 5
        assert asyncio.run(pull_in_parent(db, pattern, ann)) == person("Ann")
    finally:
        asyncio.run(close(local))
