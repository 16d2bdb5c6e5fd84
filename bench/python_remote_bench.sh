#!/bin/sh
# Runs bench/python_remote_bench.py: our remote `stats` against a grpc.aio call of the same method.
# The grpc.aio side runs in the bench's own virtual environment under the build directory, with
# grpcio from PyPI, made on first use and never a dependency of the project; our side runs in the
# build's environment.
#
#   bench/python_remote_bench.sh [--rounds N] [--calls N]
#
# BUILD_DIR (default build) names a build tree with the extension module and velsar-devserver.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
work=$build/remote-bench

. "$root/bench/bench_venv.sh"
bench_venv "$work/venv" grpc grpcio

BUILD_DIR=$build exec "$build/venv/bin/python" "$root/bench/python_remote_bench.py" \
  --grpc-python "$work/venv/bin/python" "$@"
