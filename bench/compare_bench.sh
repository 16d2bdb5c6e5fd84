#!/bin/sh
# Runs bench/compare_bench.py in the bench's own environment under the build directory: a virtual
# environment with DuckDB from PyPI and datascript@1.8.1 from npm, both made on first use and
# never dependencies of the project.
#
#   bench/compare_bench.sh [N ...]      people counts, default 200000 2000000
#
# BUILD_DIR (default build) names a build tree with benchmarks (bench/query_bench and
# bench/people_gen built).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
work=$build/compare-bench

. "$root/bench/bench_venv.sh"
bench_venv "$work/venv" duckdb duckdb

if [ ! -f "$work/node/node_modules/datascript/package.json" ]; then
  mkdir -p "$work/node"
  npm install --silent --no-audit --no-fund --prefix "$work/node" datascript@1.8.1
fi

BUILD_DIR=$build exec "$work/venv/bin/python" "$root/bench/compare_bench.py" "$@"
