"""The people queries q1, q4, agg and reach from person 1, in one run, by our engine
(bench/query_bench with VELSAR_BENCH_PEOPLE=N), by DuckDB (SQL, a recursive CTE for reach, rows
fetched into Python) and by DataScript (q1, q4 and agg, under node), over the same generated
people (bench/people_gen N). Prints a table of median milliseconds per query and the row counts;
asserts nothing.

Run it through bench/compare_bench.sh, which makes the bench's own environment under the build
directory (DuckDB from PyPI in a virtual environment, datascript@1.8.1 from npm); neither is a
dependency of the project:
    bench/compare_bench.sh [N ...]        (default 200000 2000000)
BUILD_DIR (default build) names the build tree holding bench/query_bench and bench/people_gen.
"""

from __future__ import annotations

import csv
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import duckdb

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("BUILD_DIR", ROOT / "build"))
WORK = BUILD / "compare-bench"
QUERIES = ("q1", "q4", "agg", "reach")

SQL = {
    "q1": "SELECT id FROM person WHERE name = 'Ivan'",
    "q4": "SELECT id, last_name, age FROM person WHERE name = 'Ivan' AND sex = 'male'",
    "agg": "SELECT name, count(id), avg(age) FROM person GROUP BY name",
    "reach": """
        WITH RECURSIVE reach(id) AS (
            SELECT dst FROM follows WHERE src = 1
            UNION
            SELECT f.dst FROM follows f JOIN reach r ON f.src = r.id
        )
        SELECT id FROM reach""",
}


def people_file(n: int) -> Path:
    path = WORK / f"people-{n}.jsonl"
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        with tmp.open("wb") as out:
            subprocess.run([str(BUILD / "bench" / "people_gen"), str(n)], stdout=out, check=True)
        tmp.rename(path)
    return path


def engine(n: int) -> dict[str, dict]:
    """Wall-clock milliseconds per iteration of bench/query_bench and its row counts. Each query
    runs for at least three seconds: at millions of people a query would otherwise run once, and
    its first run costs more than the runs after it, while DuckDB's and DataScript's figures are
    medians of several runs."""
    program = BUILD / "bench" / "query_bench"
    result = subprocess.run(
        [str(program), "--benchmark_filter=^BM_(q1|q4|agg|rules_from_1)(/real_time)?$",
         "--benchmark_min_time=3", "--benchmark_format=json"],
        env={**os.environ, "VELSAR_BENCH_PEOPLE": str(n)},
        capture_output=True, text=True, check=True,
    )
    names = {"BM_q1": "q1", "BM_q4": "q4", "BM_agg": "agg", "BM_rules_from_1": "reach"}
    out = {}
    for b in json.loads(result.stdout)["benchmarks"]:
        name = names[b["name"].split("/")[0]]
        if b.get("error_occurred"):
            out[name] = {"ms": None, "rows": None, "error": b.get("error_message")}
        else:
            out[name] = {"ms": b["real_time"], "rows": int(b.get("rows", 0))}
    return out


def duckdb_figures(path: Path, repeats: int) -> dict[str, dict]:
    person_csv, follows_csv = WORK / "person.csv", WORK / "follows.csv"
    with path.open(encoding="utf-8") as src, person_csv.open("w", newline="") as p_out, \
            follows_csv.open("w", newline="") as f_out:
        people, follows = csv.writer(p_out), csv.writer(f_out)
        people.writerow(["id", "name", "last_name", "sex", "age", "salary"])
        follows.writerow(["src", "dst"])
        for line in src:
            p = json.loads(line)
            people.writerow([p["id"], p["name"], p["last-name"], p["sex"], p["age"], p["salary"]])
            for f in p["follows"]:
                follows.writerow([p["id"], f])
    con = duckdb.connect()
    con.execute(f"CREATE TABLE person AS SELECT * FROM read_csv('{person_csv}', header = true)")
    con.execute(f"CREATE TABLE follows AS SELECT * FROM read_csv('{follows_csv}', header = true)")
    out = {}
    for name in QUERIES:
        rows = len(con.execute(SQL[name]).fetchall())  # one untimed run first
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            rows = len(con.execute(SQL[name]).fetchall())
            times.append((time.perf_counter() - start) * 1000)
        out[name] = {"ms": statistics.median(times), "rows": rows}
    con.close()
    person_csv.unlink()
    follows_csv.unlink()
    return out


def datascript_figures(path: Path, repeats: int) -> dict[str, dict]:
    result = subprocess.run(
        ["node", "--max-old-space-size=16384", str(ROOT / "bench" / "compare_datascript.js"),
         str(path), str(repeats)],
        env={**os.environ, "NODE_PATH": str(WORK / "node" / "node_modules")},
        capture_output=True, text=True,
    )
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[-1:] or ["failed"]
        return {q: {"ms": None, "rows": None, "error": message[0]} for q in ("q1", "q4", "agg")}
    return json.loads(result.stdout)


def cell(figures: dict, query: str) -> str:
    f = figures.get(query)
    if f is None:
        return "-"
    if f.get("ms") is None:
        return f"error: {f.get('error')}"
    return f"{f['ms']:10.1f} ms {f['rows']:>9} rows"


def ratio(a: dict, b: dict, query: str) -> str:
    x, y = a.get(query, {}).get("ms"), b.get(query, {}).get("ms")
    return f"{x / y:.2f}x" if x and y else "-"


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [200_000, 2_000_000]
    WORK.mkdir(parents=True, exist_ok=True)
    for n in sizes:
        path = people_file(n)
        repeats = 5 if n <= 500_000 else 3
        ours = engine(n)
        duck = duckdb_figures(path, repeats)
        ds = datascript_figures(path, repeats)
        print(f"\n{n:,} people")
        print(f"{'query':6} {'engine':>28} {'DuckDB':>28} {'DataScript':>28}"
              "  engine/DuckDB  DataScript/engine")
        for q in QUERIES:
            print(f"{q:6} {cell(ours, q):>28} {cell(duck, q):>28} {cell(ds, q):>28}"
                  f"  {ratio(ours, duck, q):>13}  {ratio(ds, ours, q):>17}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
