"""Client processor time of an awaited remote `stats` against grpc.aio (prints a table, asserts nothing).

Run through bench/python_remote_bench.sh, which makes the grpc.aio side's own environment. One
velsar-devserver with the stand-in peer server answers both clients. Each side runs in a process
of its own, and the sides alternate: one round awaits CALLS calls of each, and the table gives
the median over the rounds of the client process's processor time (user + system, every thread)
per call, and of its voluntary and involuntary context switches per call. A second table splits
each side's figures by the kind of thread that spent them (the loop's thread, our run-time workers,
gRPC's threads), read from /proc where there is one.

- ours: `await db.stats(view)` through connect_remote, the Python objects built included;
- grpc.aio: a generic unary_unary call of /velsar.v1.PeerServer/DbStats on an insecure channel,
  with the same request bytes and identity serialisers (the reply stays bytes);
- for scale, `await db.stats(view)` through connect_local to the same server, which answers in
  process (no call).

    bench/python_remote_bench.sh [--rounds N] [--calls N] [--baseline DIR]

--baseline DIR also runs our two sides with the extension module and package found in DIR (an
older build's `velsar` package directory's parent), alternated with the others; --current DIR
takes ours from DIR instead of the build tree.

The script itself is also each side's entry point (--side ours|grpc|local --target HOST:PORT).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

DATABASE = "db"
METHOD = "/velsar.v1.PeerServer/DbStats"
WARMUP = 300


def stats_request(database: str) -> bytes:
    # DbStatsRequest { db: DbViewSpec { database } }: the current view.
    name = database.encode()
    view = b"\x0a" + bytes([len(name)]) + name
    return b"\x0a" + bytes([len(view)]) + view


def usage() -> tuple[float, int]:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


# Thread names by kind: the loop's thread is the main one; gRPC names its threads after their job,
# which differs between its versions and its Python package. Other threads show by their name.
THREAD_KINDS = {"velsar-rt": "run-time workers", "velsar-blocking": "blocking pool",
                "velsar-courier": "courier", "nexting_thread": "gRPC", "event_engine": "gRPC",
                "default-executo": "gRPC", "grpc_global_tim": "gRPC", "timer_manager": "gRPC",
                "resolver-execut": "gRPC", "lifeguard": "gRPC"}


def thread_usage() -> dict[str, list[float]]:
    """Processor nanoseconds and context switches so far, summed by kind of thread (threads that
    ended are missing: the measured calls start none)."""
    kinds: dict[str, list[float]] = {}
    main = str(os.getpid())
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return kinds
    for tid in tids:
        base = f"/proc/self/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except (OSError, ValueError, IndexError):
            continue
        switches = (int(status["voluntary_ctxt_switches"])
                    + int(status["nonvoluntary_ctxt_switches"]))
        kind = "loop" if tid == main else THREAD_KINDS.get(name, f"thread {name}")
        total = kinds.setdefault(kind, [0.0, 0.0])
        total[0] += ns
        total[1] += switches
    return kinds


async def measure(call, calls: int) -> dict:
    for _ in range(WARMUP):
        await call()
    cpu0, switches0 = usage()
    threads0 = thread_usage()
    wall0 = time.perf_counter()
    for _ in range(calls):
        await call()
    wall = time.perf_counter() - wall0
    cpu, switches = usage()
    threads = {}
    for kind, (ns, sw) in thread_usage().items():
        ns0, sw0 = threads0.get(kind, (0.0, 0.0))
        threads[kind] = {"cpu_us": (ns - ns0) / calls / 1e3, "switches": (sw - sw0) / calls}
    return {"cpu_us": (cpu - cpu0) / calls * 1e6, "wall_us": wall / calls * 1e6,
            "switches": (switches - switches0) / calls, "threads": threads}


async def side_ours(target: str, calls: int, local: bool = False) -> dict:
    from collections import namedtuple

    from velsar import _velsar_postgres as ext

    view = namedtuple("View", "kind value")("current", None)
    if local:
        peer = await ext.connect_local([f"http://{target}"], database=DATABASE)
    else:
        peer = await ext.connect_remote(f"http://{target}", database=DATABASE)
    db = await peer.db()
    try:
        return await measure(lambda: db.stats(view), calls)
    finally:
        await peer.close()


async def side_grpc(target: str, calls: int) -> dict:
    import grpc

    request = stats_request(DATABASE)
    async with grpc.aio.insecure_channel(target) as channel:
        stats = channel.unary_unary(METHOD, request_serializer=None, response_deserializer=None)
        return await measure(lambda: stats(request), calls)


def devserver_command(build: Path) -> Path:
    command = build / "testing" / "velsar-devserver"
    if not command.exists():
        raise SystemExit(f"{command} is not built")
    return command


def run_side(python: str, side: str, target: str, calls: int, env: dict) -> dict:
    out = subprocess.run(
        [python, __file__, "--side", side, "--target", target, "--calls", str(calls)],
        check=True, capture_output=True, text=True, env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "grpc", "local"])
    parser.add_argument("--target")
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--grpc-python", default=os.environ.get("GRPC_PYTHON", ""))
    parser.add_argument("--baseline", help="a directory holding an older build's velsar package")
    parser.add_argument("--current", help="a directory holding the velsar package to measure")
    args = parser.parse_args()

    if args.side:
        if args.side == "grpc":
            measured = asyncio.run(side_grpc(args.target, args.calls))
        else:
            measured = asyncio.run(side_ours(args.target, args.calls, local=args.side == "local"))
        print(json.dumps(measured))
        return 0

    if not args.grpc_python:
        raise SystemExit("--grpc-python (the interpreter of an environment with grpcio) is required")
    root = Path(__file__).resolve().parents[1]
    build = Path(os.environ.get("BUILD_DIR", root / "build"))
    env = dict(os.environ)
    env["PYTHONPATH"] = args.current or os.pathsep.join(
        [str(build / "src" / "python"), str(root / "python")])
    server = subprocess.Popen(
        [str(devserver_command(build)), "--listen", "127.0.0.1:0", "--database", DATABASE,
         "--peer-server"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise SystemExit(f"velsar-devserver did not start: {line!r}")
        target = line.removeprefix("listening on ")
        results: dict[str, list[dict]] = {"ours": [], "grpc": [], "local": []}
        for _ in range(args.rounds):
            results["ours"].append(run_side(sys.executable, "ours", target, args.calls, env))
            results["grpc"].append(run_side(args.grpc_python, "grpc", target, args.calls, env))
            results["local"].append(run_side(sys.executable, "local", target, args.calls, env))
            if args.baseline:
                base_env = dict(env, PYTHONPATH=args.baseline)
                for side in ("ours", "local"):
                    results.setdefault(f"{side} baseline", []).append(
                        run_side(sys.executable, side, target, args.calls, base_env))
    finally:
        server.terminate()
        server.wait()

    names = {"ours": "await db.stats (remote)", "grpc": "grpc.aio unary_unary DbStats",
             "local": "await db.stats (local)",
             "ours baseline": "await db.stats (remote), baseline",
             "local baseline": "await db.stats (local), baseline"}
    width = max(len(n) for n in names.values())
    print(f"{'benchmark':<{width}}  {'cpu us/call':>11}  {'wall us/call':>12}  {'switches/call':>13}")
    median = {}
    for side, rows in results.items():
        median[side] = {k: statistics.median(r[k] for r in rows)
                        for k in ("cpu_us", "wall_us", "switches")}
        m = median[side]
        print(f"{names[side]:<{width}}  {m['cpu_us']:>11.1f}  {m['wall_us']:>12.1f}  "
              f"{m['switches']:>13.2f}")
    print(f"ours / grpc.aio processor time: {median['ours']['cpu_us'] / median['grpc']['cpu_us']:.3f}"
          f"  (median of {args.rounds} alternated rounds of {args.calls} calls)")
    print()
    print(f"{'by kind of thread (medians)':<{width}}  {'thread':<18}  {'cpu us/call':>11}  "
          f"{'switches/call':>13}")
    for side, rows in results.items():
        for kind in sorted({k for r in rows for k in r["threads"]}):
            cpu = statistics.median(r["threads"].get(kind, {}).get("cpu_us", 0.0) for r in rows)
            sw = statistics.median(r["threads"].get(kind, {}).get("switches", 0.0) for r in rows)
            if cpu < 0.05 and sw < 0.005:
                continue  # threads that only sat idle
            print(f"{names[side]:<{width}}  {kind:<18}  {cpu:>11.1f}  {sw:>13.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
