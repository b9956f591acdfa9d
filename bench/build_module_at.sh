#!/usr/bin/env bash
# Builds _creader as it was at a git revision (say, main) into DIR, for a
# before/after comparison in one sitting:
#   bench/build_module_at.sh main build/before
#   KELPO_READER_MODULE_DIR=build/before .venv/bin/python bench/reader_bench.py
# Needs scripts/setup.sh to have made .venv (cmake, ninja, pybind11).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -eq 2 ]] || { echo "usage: $0 REVISION DIR" >&2; exit 2; }
rev=$1
out=$(realpath -m "$2")
export PATH="$root/.venv/bin:$PATH"
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
git -C "$root" archive "$rev" | tar -x -C "$src"
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPO_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build "$src/build" --target _creader -j "$(nproc)" >/dev/null
mkdir -p "$out"
cp "$src"/build/_creader*.so "$out"/
echo "$rev ($(git -C "$root" rev-parse "$rev")) -> $out"
