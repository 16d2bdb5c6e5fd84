"""Benchmarks of the Python binding (plain Python; prints a table, asserts nothing).

Run from the repository root after a build, for example:
    PYTHONPATH=build/src/python:python python3 bench/python_bench.py

- _roundtrip of the people20k rows (as dicts) against json.loads(json.dumps(...)) of the same rows;
- an awaited no-op through the asyncio bridge (the test-only probe module of the build tree), as
  a coroutine on the run time's workers (as remote calls run) and as a plain function on the
  blocking pool (as local reads run), against a thread that
  resolves an asyncio future with call_soon_threadsafe, all run alternately (median of the
  rounds; the ratios are bridge over thread), each with its processor time and context switches
  per await (every thread of the process); and
  await loop.run_in_executor(None, noop).

    --loaded [N]   also times the two awaits while N (default 8) busy-loop processes run; the
                   bench starts them and stops them.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import queue
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from velsar import _velsar_postgres as ext


def data_file() -> Path:
    """people20k.jsonl: $VELSAR_SHARED_DIR/data, else shared/data beside an enclosing directory."""
    if "VELSAR_SHARED_DIR" in os.environ:
        return Path(os.environ["VELSAR_SHARED_DIR"]) / "data" / "people20k.jsonl"
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data" / "people20k.jsonl"
        if candidate.exists():
            return candidate
    raise SystemExit("people20k.jsonl not found; set VELSAR_SHARED_DIR")

REPEATS = 5
AWAITS = 20_000


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def load_rows():
    with open(data_file(), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


async def awaits_through_bridge(noop, n):
    for _ in range(n):
        await noop()


async def awaits_through_thread(n):
    # One helper thread resolves each future from outside the loop, as the bridge's workers do.
    loop = asyncio.get_running_loop()
    requests: queue.SimpleQueue = queue.SimpleQueue()

    def resolver():
        while (future := requests.get()) is not None:
            loop.call_soon_threadsafe(future.set_result, None)

    thread = threading.Thread(target=resolver)
    thread.start()
    try:
        for _ in range(n):
            future = loop.create_future()
            requests.put(future)
            await future
    finally:
        requests.put(None)
        thread.join()


async def awaits_through_executor(n):
    loop = asyncio.get_running_loop()
    for _ in range(n):
        await loop.run_in_executor(None, lambda: None)


def timed_async(coro_fn, n):
    def run():
        asyncio.run(coro_fn(n))

    best, median = best_of(run, 3)
    return best / n, median / n


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


def one_round(coro_fn, n):
    """Wall time, processor time and context switches per await of one run of n awaits."""
    cpu0, switches0 = usage()
    start = time.perf_counter()
    asyncio.run(coro_fn(n))
    wall = time.perf_counter() - start
    cpu, switches = usage()
    return wall / n, (cpu - cpu0) / n, (switches - switches0) / n


def alternated(sides, n, rounds):
    """Runs each side once per round, alternating; the median per side of each measure."""
    seen = {name: [] for name in sides}
    for _ in range(rounds):
        for name, coro_fn in sides.items():
            seen[name].append(one_round(coro_fn, n))
    return {name: tuple(statistics.median(r[i] for r in rows) for i in range(3))
            for name, rows in seen.items()}


class BusyLoops:
    """N processes that spin on a processor each until stopped."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        for _ in range(self.count):
            self.processes.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        time.sleep(0.2)  # let them reach their processors
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
        for p in self.processes:
            p.wait()


THREAD = "await thread + call_soon_threadsafe"
# The bridge's no-ops: a coroutine on the run time's workers, and a plain function on the blocking
# pool, where local reads run (a probe built before the pool placement lacks the second).
NOOPS = {"await bridge no-op": "noop", "await bridge no-op on the pool": "noop_on_pool"}


def await_table(probe, label, rounds):
    sides = {}
    if probe is not None:
        for name, attr in NOOPS.items():
            if hasattr(probe, attr):
                sides[name] = lambda n, fn=getattr(probe, attr): awaits_through_bridge(fn, n)
    sides[THREAD] = awaits_through_thread
    results = alternated(sides, AWAITS, rounds)
    width = max(len(name) for name in results)
    print(f"\n{label}: median of {rounds} alternated rounds of {AWAITS} awaits")
    print(f"{'benchmark':<{width}}  {'wall us':>9}  {'cpu us':>9}  {'switches':>9}")
    for name, (wall, cpu, switches) in results.items():
        print(f"{name:<{width}}  {wall * 1e6:>9.2f}  {cpu * 1e6:>9.2f}  {switches:>9.2f}")
    for name in NOOPS:
        if name in results:
            print(f"{name[len('await '):]} / thread: {results[name][0] / results[THREAD][0]:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loaded", nargs="?", type=int, const=8, default=0, metavar="N")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--awaits-only", action="store_true")
    args = parser.parse_args()

    rows: list[tuple[str, float, float, str]] = []
    if not args.awaits_only:
        people = load_rows()
        best, median = best_of(lambda: ext._roundtrip(people))
        rows.append(("_roundtrip people20k", best * 1e3, median * 1e3, "ms"))
        best, median = best_of(lambda: json.loads(json.dumps(people)))
        rows.append(("json.loads(json.dumps) people20k", best * 1e3, median * 1e3, "ms"))
        best, median = timed_async(awaits_through_executor, AWAITS // 4)
        rows.append(("await run_in_executor(None, noop)", best * 1e6, median * 1e6, "us"))
        width = max(len(r[0]) for r in rows)
        print(f"{'benchmark':<{width}}  {'best':>10}  {'median':>10}  unit")
        for name, b, m, unit in rows:
            print(f"{name:<{width}}  {b:>10.2f}  {m:>10.2f}  {unit}")

    try:
        import _velsar_bridge_probe as probe
    except ImportError:
        probe = None
        print("(the bridge probe is not on the path: build with tests to measure the bridge)")
    await_table(probe, "quiet", args.rounds)
    if args.loaded:
        with BusyLoops(args.loaded):
            await_table(probe, f"while {args.loaded} busy-loop processes run", args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
