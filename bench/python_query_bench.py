"""The people20k queries of bench/query_bench, through the Python binding (plain Python; prints
a table, asserts nothing).

A development server is started on 127.0.0.1; the people20k data set is transacted through it;
a local peer (connect_local) then holds the replica, and each query is timed as a caller sees it:
`await db.query(...)` from Python, argument and result conversions included. The engine's side
is the same query on a replica built the same way, run by the engine alone: a probe built with the
benchmarks (velsar-engine-probe, a process of its own, since the client's generated
protocol code cannot be loaded twice into one process) connects a local peer to the same server
and runs the query on its replica as a local read does (parse, run, the result, its drop) when
the bench asks, with no Python values made. The two sides are timed in alternation, round
after round, so that a change of the machine's speed between rounds reaches both; the table gives
the median and the minimum over the rounds of each side and their ratios. Beside the wall-clock
figures, the processor time of each: the engine's one thread against every thread of this
process (the event loop, the blocking pool, the run time's workers); and the time the cyclic
garbage collector ran meanwhile. The 1,000 pulls, one await each, are set beside the engine's
1,000 pulls of the same entities and beside 1,000 awaited no-ops through the same asyncio bridge
(a plain function on the blocking pool, the path a local pull takes), which is what any awaited
call costs before it does any work. Last, a table splits each query's time beyond the engine into
the hop, the result's conversion, the collector, the result's drop and the rest, beside the floor:
the same Python objects built and dropped with the C API alone (the bridge probe's `floor`).

Run from the repository root after a build with tests and benchmarks, for example:
    VELSAR_SHARED_DIR=/work/shared PYTHONPATH=build/src/python:python python3 bench/python_query_bench.py
BUILD_DIR (default build) names the build tree holding testing/velsar-devserver and
bench/velsar-engine-probe.
    --rounds N   alternated rounds (default 9)
"""

from __future__ import annotations

import argparse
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
QUERY_BATCH = 30  # queries per timed run: one query alone is at the mercy of the scheduler
PULLS = 1_000
FLOOR_RUNS = 50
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


async def one_run(fn, batch: int) -> tuple[float, float, float]:
    """Milliseconds per call of `batch` awaited calls of `fn`: wall-clock time, processor time of
    the whole process, and the collector's time within the wall-clock time."""
    start, start_cpu, start_gc = time.perf_counter(), time.process_time(), COLLECTOR.total
    for _ in range(batch):
        await fn()
    cpu = time.process_time() - start_cpu
    wall = time.perf_counter() - start
    return tuple(x / batch * 1000 for x in (wall, cpu, COLLECTOR.total - start_gc))


class Engine:
    """The engine probe (velsar-engine-probe of the build tree): a process of its own holding a
    local peer of the same server, which runs reads straight on its replica and says how long they
    took."""

    def __init__(self, probe, endpoint: str) -> None:
        self._encode = probe.encode
        self._process = subprocess.Popen(
            [str(BUILD / "bench" / "velsar-engine-probe"), endpoint, "people"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        if self._process.stdout.readline().strip() != "ready":
            raise SystemExit("the engine probe did not connect")

    def _run(self, words: list[str], calls: int) -> tuple[float, float, float]:
        """Milliseconds per call (wall, processor, 0 for the collector) of one command."""
        self._process.stdin.write(" ".join(words) + "\n")
        self._process.stdin.flush()
        answer = self._process.stdout.readline().split()
        if len(answer) != 2:
            raise SystemExit(f"the engine probe failed: {' '.join(answer)}")
        wall, cpu = (float(x) for x in answer)
        return wall / calls * 1000, cpu / calls * 1000, 0.0

    def query(self, query, args, runs: int) -> tuple[float, float, float]:
        return self._run(["query", str(runs), *(self._encode(v).hex() for v in (query, *args))], runs)

    def pull(self, pattern, entities) -> tuple[float, float, float]:
        return self._run(["pull", *(self._encode(v).hex() for v in (pattern, *entities))], 1)

    def close(self) -> None:
        self._process.stdin.close()
        self._process.wait()


class Sides:
    """Every run of every side, by (row, side), each a (wall, cpu, collector) in ms per call."""

    def __init__(self) -> None:
        self.runs: dict[tuple[str, str], list[tuple[float, float, float]]] = {}

    def add(self, row: str, side: str, run: tuple[float, float, float]) -> None:
        self.runs.setdefault((row, side), []).append(run)

    def of(self, row: str, side: str, pick) -> tuple[float, float, float] | None:
        runs = self.runs.get((row, side))
        if not runs:
            return None
        return tuple(pick(r[i] for r in runs) for i in range(3))

    def round_ratio(self, over: tuple[str, str], under: tuple[str, str]) -> float:
        """The median over the rounds of one round's wall-clock ratio of the (row, side) `over` to
        `under`: the two ran next to each other in each round."""
        return statistics.median(a[0] / b[0] for a, b in zip(self.runs[over], self.runs[under]))


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    options = parser.parse_args()
    try:
        import _velsar_bridge_probe as probe
    except ImportError:
        raise SystemExit("the bridge probe is not on the path: build with tests (it times the engine)")

    rows = [json.loads(line) for line in data_file().read_text(encoding="utf-8").splitlines()]
    server = subprocess.Popen(
        [str(BUILD / "testing" / "velsar-devserver"), "--listen", "127.0.0.1:0", "--database", "people"],
        stdout=subprocess.PIPE, text=True,
    )
    sides = Sides()
    try:
        endpoint = "http://" + server.stdout.readline().strip().removeprefix("listening on ")
        peer = await ext.connect_local([endpoint], database="people")
        ids = await load(peer, rows)
        db = await peer.sync()
        view = View()
        entities = [ids[i] for i in range(1, PULLS + 1)]

        async def pull_all():
            for e in entities:
                await db.pull(view, PULL_PATTERN, e)

        async def noops():
            for _ in range(PULLS):
                await probe.noop_on_pool()

        engine = Engine(probe, endpoint)
        for _ in range(options.rounds):
            for name, (query, args) in QUERIES.items():
                sides.add(name, "engine", engine.query(query, args, QUERY_BATCH))
                sides.add(name, "python", await one_run(
                    lambda q=query, a=args: db.query(view, q, a), QUERY_BATCH))
            sides.add("pull", "engine", engine.pull(PULL_PATTERN, entities))
            sides.add("pull", "python", await one_run(pull_all, 1))
            sides.add("noop", "python", await one_run(noops, 1))
        results = {name: await db.query(view, query, args) for name, (query, args) in QUERIES.items()}
        engine.close()
        await peer.close()
    finally:
        server.terminate()
        server.wait()

    print(f"{options.rounds} alternated rounds; per round and query: {QUERY_BATCH} engine runs, then"
          f" {QUERY_BATCH} awaited queries; pull: {PULLS} pulls, one await each; noop: {PULLS} awaited"
          f" no-ops on the blocking pool.")
    print("engine: the query run by the engine alone on a replica of its own (the engine probe: parse,"
          " run, result, drop; one thread); Python: await db.query(...) on a local peer's replica.")
    for label, pick in (("median of the rounds", statistics.median), ("minimum of the rounds", min)):
        print(f"\n{label}, ms per query (pull, noop: per {PULLS}); ratio: of the {label.split()[0]}s")
        print(f"{'query':<8} {'engine':>9} {'Python':>9} {'ratio':>6} {'engine CPU':>11}"
              f" {'Python CPU':>11} {'CPU ratio':>10} {'collector':>10}")
        for name in [*QUERIES, "pull", "noop"]:
            base = sides.of(name, "engine", pick)
            python = sides.of(name, "python", pick)
            if base is None:
                print(f"{name:<8} {'-':>9} {python[0]:>9.3f} {'':>6} {'-':>11} {python[1]:>11.3f}"
                      f" {'':>10} {python[2]:>10.3f}")
                continue
            print(f"{name:<8} {base[0]:>9.3f} {python[0]:>9.3f} {python[0] / base[0]:>6.2f}"
                  f" {base[1]:>11.3f} {python[1]:>11.3f} {python[1] / base[1]:>10.2f}"
                  f" {python[2]:>10.3f}")
        pull, noop = sides.of("pull", "python", pick), sides.of("noop", "python", pick)
        print(f"pull / noop: {pull[0] / noop[0]:.2f}")
    print("\nPython / engine, the median of each round's ratio (both sides of a round ran next to each"
          " other): "
          + ", ".join(f"{name} {sides.round_ratio((name, 'python'), (name, 'engine')):.2f}"
                      for name in [*QUERIES, "pull"])
          + f"; pull / noop {sides.round_ratio(('pull', 'python'), ('noop', 'python')):.2f}")
    if hasattr(probe, "floor"):
        breakdown(sides, probe, results)


def breakdown(sides: Sides, probe, results: dict) -> None:
    """Where the Python side's time beyond the engine goes, per query, in µs (medians of the
    rounds): the hop (an awaited no-op), the conversion of the result and its drop (the binding's
    conversion of the same value on this thread), the collector (as measured in the rounds), and
    the rest; beside them the floor: the same Python objects built and dropped with the C API
    alone from a flat copy of the values (collections set off meanwhile included)."""
    hop = sides.of("noop", "python", statistics.median)[0] / PULLS * 1000
    print(f"\nbeyond the engine, µs per query (medians of the rounds; conversion, drop and floor:"
          f" the fastest of {FLOOR_RUNS} runs on the loop's thread)")
    print(f"{'query':<8} {'engine':>8} {'beyond':>8} {'hop':>7} {'convert':>8} {'collect':>8}"
          f" {'drop':>7} {'rest':>7} | {'floor':>7} {'build':>7} {'drop':>7} | {'floor ratio':>11}")
    for name in QUERIES:
        engine = sides.of(name, "engine", statistics.median)[0] * 1000
        python = sides.of(name, "python", statistics.median)
        beyond, collector = python[0] * 1000 - engine, python[2] * 1000
        convert, drop = (x * 1e6 for x in probe.conversion(results[name], FLOOR_RUNS))
        f_build, f_drop = (x * 1e6 for x in probe.floor(results[name], FLOOR_RUNS))
        rest = beyond - hop - convert - collector - drop
        print(f"{name:<8} {engine:>8.1f} {beyond:>8.1f} {hop:>7.1f} {convert:>8.1f} {collector:>8.1f}"
              f" {drop:>7.1f} {rest:>7.1f} | {f_build + f_drop:>7.1f} {f_build:>7.1f} {f_drop:>7.1f} |"
              f" {(engine + hop + f_build + f_drop) / engine:>11.2f}")
    print("floor ratio: (engine + hop + floor) / engine, the least the ratio can be.")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
