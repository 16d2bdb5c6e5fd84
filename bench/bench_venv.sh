# Sourced by the bench wrappers. bench_venv DIR MODULE PACKAGE: a virtual environment in DIR,
# made on first use, with PACKAGE from PyPI installed unless MODULE imports already. Such an
# environment belongs to the bench alone and is never a dependency of the project.
bench_venv() {
  if [ ! -x "$1/bin/python" ]; then
    python3 -m venv "$1"
  fi
  "$1/bin/python" -c "import $2" 2>/dev/null || "$1/bin/python" -m pip install --quiet "$3"
}
