"""The people20k queries of bench/query_bench, through the Python binding (plain Python; prints
a table, asserts nothing).

A development server is started on 127.0.0.1; the people20k data set is transacted through it;
a local peer (connect_local) then holds the replica, and each query is timed as a caller sees it:
`await db.query(...)` from Python, argument and result conversions included. In the same run the
C++ engine's own figures for the same queries are taken from bench/query_bench (JSON output),
and the table shows both and the Python overhead per query. Beside the wall-clock figures, the
processor time of each: the engine's one thread against every thread of this process (the
event loop, the blocking pool, the run time's workers), which a loaded machine disturbs far less
than wall-clock time; and the time the cyclic garbage collector ran meanwhile, which the result
objects set off. The 1,000 pulls, one await each, are set beside 1,000 awaited no-ops through
the same asyncio bridge (the test-only probe module of a build with tests), which is what any
awaited call costs before it does any work.

Run from the repository root after a build with benchmarks, for example:
    VELSAR_SHARED_DIR=/work/shared PYTHONPATH=build/src/python:python python3 bench/python_query_bench.py
BUILD_DIR (default build) names the build tree holding testing/velsar-devserver and
bench/query_bench.
"""

from __future__ import annotations

import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from velsar import _velsar_postgres as ext
from velsar.values import EdnList, Keyword, Symbol

from python_bench import data_file  # this directory is first on the path of a script run

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("BUILD_DIR", ROOT / "build"))
REPEATS = 7
QUERY_BATCH = 30  # queries per timed run: one query alone is at the mercy of the scheduler
BATCH = 1_000


K, S = Keyword, Symbol


def attribute(ident: str, value_type: str, many: bool = False) -> dict:
    return {
        K("db/ident"): K(ident),
        K("db/valueType"): K(f"db.type/{value_type}"),
        K("db/cardinality"): K("db.cardinality/many" if many else "db.cardinality/one"),
    }


SCHEMA = [
    attribute("name", "string"),
    attribute("last-name", "string"),
    attribute("sex", "keyword"),
    attribute("age", "long"),
    attribute("salary", "long"),
    attribute("follows", "ref", many=True),
]

# The queries of bench/query_bench, by its benchmark names.
QUERIES = {
    "q1": ([K("find"), S("?e"), K("where"), [S("?e"), K("name"), "Ivan"]], ()),
    "q4": ([K("find"), S("?e"), S("?l"), S("?a"), K("where"),
            [S("?e"), K("name"), "Ivan"], [S("?e"), K("last-name"), S("?l")],
            [S("?e"), K("age"), S("?a")], [S("?e"), K("sex"), K("male")]], ()),
    "qpred1": ([K("find"), S("?e"), S("?s"), K("where"),
                [S("?e"), K("salary"), S("?s")], [EdnList([S(">"), S("?s"), 50000])]], ()),
    "agg": ([K("find"), S("?n"), EdnList([S("count"), S("?e")]), EdnList([S("avg"), S("?a")]),
             K("where"), [S("?e"), K("name"), S("?n")], [S("?e"), K("age"), S("?a")]], ()),
}
PULL_PATTERN = [K("name"), K("age"), {K("follows"): [K("name")]}]


class View:
    kind = "current"
    value = None


async def load(peer, rows) -> dict[int, int]:
    """Transacts the people and then their follows; returns file id -> entity id."""
    await peer.transact(SCHEMA)
    ids: dict[int, int] = {}
    for start in range(0, len(rows), BATCH):
        forms = []
        for row in rows[start:start + BATCH]:
            forms.append({K("db/id"): f"p{row['id']}", K("name"): row["name"],
                          K("last-name"): row["last-name"], K("sex"): K(row["sex"]),
                          K("age"): row["age"], K("salary"): row["salary"]})
        report = await peer.transact(forms)
        ids.update({int(t[1:]): e for t, e in report.tempids.items()})
    follows = [[K("db/add"), ids[row["id"]], K("follows"), ids[f]] for row in rows for f in row["follows"]]
    for start in range(0, len(follows), 10 * BATCH):
        await peer.transact(follows[start:start + 10 * BATCH])
    return ids


async def awaited_noops() -> tuple[float, float, float] | None:
    """Milliseconds (wall, processor, collector) for 1,000 awaited no-ops through the bridge, run
    as a local pull is (a plain function on the blocking pool), or None without the probe."""
    try:
        import _velsar_bridge_probe as probe
    except ImportError:
        return None

    async def noops():
        for _ in range(1000):
            await probe.noop_on_pool()

    return await timed(noops)


class CollectorClock:
    """Seconds the cyclic garbage collector has run in this process since it was installed, on
    whichever thread it ran (gc.callbacks)."""

    def __init__(self) -> None:
        self.total = 0.0
        self._started = 0.0
        gc.callbacks.append(self._callback)

    def _callback(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._started = time.perf_counter()
        else:
            self.total += time.perf_counter() - self._started


COLLECTOR = CollectorClock()


async def timed(fn, batch: int = 1) -> tuple[float, float, float]:
    """Medians over REPEATS runs of `batch` calls of `fn`, in milliseconds per call: wall-clock
    time, processor time of the whole process, and the collector's time within the wall-clock
    time."""
    walls, cpus, collector = [], [], []
    for _ in range(REPEATS):
        start, start_cpu, start_gc = time.perf_counter(), time.process_time(), COLLECTOR.total
        for _ in range(batch):
            await fn()
        cpus.append((time.process_time() - start_cpu) / batch)
        walls.append((time.perf_counter() - start) / batch)
        collector.append((COLLECTOR.total - start_gc) / batch)
    return tuple(statistics.median(x) * 1000 for x in (walls, cpus, collector))


def engine_figures() -> dict[str, tuple[float, float]]:
    """Milliseconds per iteration of bench/query_bench for the same queries: wall clock, like
    the Python timings, so that both count the same kind of time, and processor time."""
    program = BUILD / "bench" / "query_bench"
    result = subprocess.run(
        [str(program), "--benchmark_filter=BM_(q1|q4|qpred1|agg|pull)$", "--benchmark_format=json"],
        capture_output=True, text=True, check=True, env=dict(os.environ, VELSAR_SHARED_DIR=str(data_file().parents[1])),
    )
    figures = {}
    for b in json.loads(result.stdout)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        figures[b["name"].removeprefix("BM_")] = (b["real_time"] * scale, b["cpu_time"] * scale)
    return figures


async def main() -> None:
    rows = [json.loads(line) for line in data_file().read_text(encoding="utf-8").splitlines()]
    server = subprocess.Popen(
        [str(BUILD / "testing" / "velsar-devserver"), "--listen", "127.0.0.1:0", "--database", "people"],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        endpoint = "http://" + server.stdout.readline().strip().removeprefix("listening on ")
        peer = await ext.connect_local([endpoint], database="people")
        ids = await load(peer, rows)
        db = await peer.sync()
        view = View()
        python = {}
        for name, (query, args) in QUERIES.items():
            python[name] = await timed(lambda q=query, a=args: db.query(view, q, a), QUERY_BATCH)
        entities = [ids[i] for i in range(1, 1001)]

        async def pull_all():
            for e in entities:
                await db.pull(view, PULL_PATTERN, e)

        python["pull"] = await timed(pull_all)
        noops = await awaited_noops()
        await peer.close()
    finally:
        server.terminate()
        server.wait()

    engine = engine_figures()
    print(f"{'query':<8} {'C++ engine ms':>14} {'through Python ms':>18} {'overhead ms':>12} {'ratio':>6}"
          f" {'engine CPU ms':>14} {'Python CPU ms':>14} {'CPU ratio':>10} {'collector ms':>13}")
    for name, (ms, cpu, collector) in python.items():
        if name not in engine:
            print(f"{name:<8} {'-':>14} {ms:>18.2f} {'':>12} {'':>6} {'-':>14} {cpu:>14.2f}"
                  f" {'':>10} {collector:>13.3f}")
            continue
        base, base_cpu = engine[name]
        print(f"{name:<8} {base:>14.2f} {ms:>18.2f} {ms - base:>12.2f} {ms / base:>6.2f}"
              f" {base_cpu:>14.2f} {cpu:>14.2f} {cpu / base_cpu:>10.2f} {collector:>13.3f}")
    if noops is None:
        print("(the bridge probe is not on the path: build with tests to time awaited no-ops)")
    else:
        print(f"{'noop':<8} {'-':>14} {noops[0]:>18.2f} {'':>12} {'':>6} {'-':>14} {noops[1]:>14.2f}"
              f" {'':>10} {noops[2]:>13.3f}")
        print(f"pull / noop: {python['pull'][0] / noops[0]:.2f} (1,000 awaited no-ops on the blocking pool, the path a local pull takes)")
    print(f"(queries: per query, medians of {REPEATS} runs of {QUERY_BATCH}; pull, noop: 1,000 entities"
          f" or calls, one await each, medians of {REPEATS} runs)")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
