"""Cancelling a read stops its work: a query or pull over a cross product, timed out with
asyncio.wait_for, ends soon after (the process goes idle), gives back its memory, delivers nothing
and raises nothing into the loop; reads that are not cancelled answer as before."""

from __future__ import annotations

import asyncio
import os
import time
from collections import namedtuple

import pytest

from velsar import _velsar_postgres as ext
from velsar.values import Keyword, Symbol

from conftest import edn

View = namedtuple("View", "kind value")
CURRENT = View("current", None)

ENTITIES = 3000
LINKED = 12  # the first entities each refer to every other one of them: a dense cycle

CROSS_QUERY = edn("[:find ?a ?b :where [?a :c/n] [?b :c/n]]")
CYCLE_PULL = [{Keyword("c/f"): Symbol("...")}]

# The process's processor time an unstopped run of either read would take is many seconds (the
# pull: hours); a stopped one takes milliseconds. The bound only has to tell the two apart.
CPU_AFTER_CANCEL_LIMIT = 2.0
# Under AddressSanitizer (preloaded by scripts/test) freed memory waits in the sanitizer's
# quarantine, up to 256 MiB by default, before it is reused or handed back: the margin allows it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
MEMORY_MARGIN = (100 << 20) + ((256 << 20) if UNDER_ASAN else 0)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


async def processor_time_until_idle(timeout: float = 60.0) -> float:
    """Waits until the process uses almost no processor time over 100 ms; returns what it used."""
    start = time.process_time()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = time.process_time()
        await asyncio.sleep(0.1)
        if time.process_time() - before < 0.02:
            return time.process_time() - start
    pytest.fail("the process did not go idle: a cancelled read is still running")


async def until(condition, timeout: float = 30.0) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


@pytest.fixture
async def cross_db(devserver):
    server = devserver()
    peer = await ext.connect_local([server.endpoint()], database="db")
    await peer.transact([
        {Keyword("db/ident"): Keyword("c/n"), Keyword("db/valueType"): Keyword("db.type/long"),
         Keyword("db/cardinality"): Keyword("db.cardinality/one")},
        {Keyword("db/ident"): Keyword("c/f"), Keyword("db/valueType"): Keyword("db.type/ref"),
         Keyword("db/cardinality"): Keyword("db.cardinality/many")},
    ])
    forms = []
    for i in range(ENTITIES):
        entity = {Keyword("db/id"): f"e{i}", Keyword("c/n"): i}
        if i < LINKED:
            entity[Keyword("c/f")] = [f"e{j}" for j in range(LINKED) if j != i]
        forms.append(entity)
    report = await peer.transact(forms)
    db = report.db_after
    # Built once and kept by the value: the indexes and statistics the reads below share.
    assert await db.query(CURRENT, edn("[:find (count ?a) . :where [?a :c/n]]"), ()) == ENTITIES
    yield db, report.tempids["e0"]
    await peer.close()


@pytest.fixture
async def loop_errors():
    """What reaches the running loop's exception handler during the test."""
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _loop, context: seen.append(context))
    yield seen
    loop.set_exception_handler(None)


@pytest.mark.parametrize("read", ["query", "pull"])
async def test_a_timed_out_read_stops_and_gives_back_its_memory(cross_db, loop_errors, read):
    db, first = cross_db
    await processor_time_until_idle()
    before = resident_bytes()
    call = (lambda: db.query(CURRENT, CROSS_QUERY, ())) if read == "query" else (
        lambda: db.pull(CURRENT, CYCLE_PULL, first))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(), 0.01)
    assert await processor_time_until_idle() < CPU_AFTER_CANCEL_LIMIT
    assert await until(lambda: resident_bytes() < before + MEMORY_MARGIN), (
        f"resident {resident_bytes() >> 20} MiB, before {before >> 20} MiB")
    await asyncio.sleep(0.1)  # anything delivered late would reach the loop by now
    assert loop_errors == []
    # Reads that are not cancelled answer as before.
    assert await db.query(CURRENT, edn("[:find (count ?b) . :where [?a :c/f ?b]]"), ()) == LINKED
    pulled = await db.pull(CURRENT, edn("[:c/n]"), first)
    assert pulled == {Keyword("c/n"): 0}
    one_level = await db.pull(CURRENT, [{Keyword("c/f"): 1}], first)
    assert len(one_level[Keyword("c/f")]) == LINKED - 1


async def test_a_thousand_cancelled_queries_leave_memory_and_threads_flat(cross_db, loop_errors):
    db, _ = cross_db

    async def cancel_queries(n: int) -> None:
        for _ in range(n):
            try:
                await asyncio.wait_for(db.query(CURRENT, CROSS_QUERY, ()), 0.001)
            except asyncio.TimeoutError:
                pass
            else:
                pytest.fail("a cross product answered within a millisecond")
        await processor_time_until_idle()

    # A first round, so that what the run time makes on first use and what the allocator keeps
    # for the pool threads' reuse are there before counting.
    await cancel_queries(100)
    threads, before = thread_count(), resident_bytes()
    await cancel_queries(1000)
    assert thread_count() == threads
    assert await until(lambda: resident_bytes() < before + MEMORY_MARGIN), (
        f"resident {resident_bytes() >> 20} MiB, before {before >> 20} MiB")
    assert loop_errors == []
