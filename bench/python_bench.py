"""Benchmarks of the Python binding (plain Python; prints a table, asserts nothing).

Run from the repository root after a build, for example:
    PYTHONPATH=build/src/python:python python3 bench/python_bench.py

- _roundtrip of the people20k rows (as dicts) against json.loads(json.dumps(...)) of the same rows;
- an awaited no-op through the asyncio bridge (the test-only probe module of the build tree)
  against a thread that resolves an asyncio future with call_soon_threadsafe, and against
  await loop.run_in_executor(None, noop).
"""

from __future__ import annotations

import asyncio
import json
import os
import queue
import statistics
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


def main():
    rows: list[tuple[str, float, float, str]] = []
    people = load_rows()
    best, median = best_of(lambda: ext._roundtrip(people))
    rows.append(("_roundtrip people20k", best * 1e3, median * 1e3, "ms"))
    best, median = best_of(lambda: json.loads(json.dumps(people)))
    rows.append(("json.loads(json.dumps) people20k", best * 1e3, median * 1e3, "ms"))

    try:
        import _velsar_bridge_probe as probe
    except ImportError:
        probe = None
    if probe is not None:
        best, median = timed_async(lambda n: awaits_through_bridge(probe.noop, n), AWAITS)
        rows.append(("await bridge no-op", best * 1e6, median * 1e6, "us"))
    else:
        print("(the bridge probe is not on the path: build with tests to measure the bridge)")
    best, median = timed_async(awaits_through_thread, AWAITS)
    rows.append(("await thread + call_soon_threadsafe", best * 1e6, median * 1e6, "us"))
    best, median = timed_async(awaits_through_executor, AWAITS // 4)
    rows.append(("await run_in_executor(None, noop)", best * 1e6, median * 1e6, "us"))

    width = max(len(r[0]) for r in rows)
    print(f"{'benchmark':<{width}}  {'best':>10}  {'median':>10}  unit")
    for name, b, m, unit in rows:
        print(f"{name:<{width}}  {b:>10.2f}  {m:>10.2f}  {unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
