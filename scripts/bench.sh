#!/usr/bin/env bash
# Builds the native benchmarks and runs every benchmark, printing the tables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELPO_BUILD_MODULE=OFF -DKELPO_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
# The floor module (bench/floor_py.cc) is a Python extension: it builds beside
# the module, with the venv's interpreter and pybind11.
cmake -S . -B build/bench-module -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELPO_BUILD_MODULE=ON -DKELPO_BUILD_BENCH=ON -DPython_EXECUTABLE="$root/.venv/bin/python" \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build build/bench-module -j "$(nproc)" --target _creader_floor
build/bench/bench/transport_bench
build/bench/bench/endpoint_bench
build/bench/bench/frame_cost_bench
build/bench/bench/extract_frames_bench 64 16000000
build/bench/bench/extract_frames_bench 64 16000000 columns
python bench/deframe_bench.py
python bench/deframer_bench.py
python bench/floor.py
python bench/reader_bench.py
python bench/replay_bench.py
python bench/collect_bench.py
python bench/replug_bench.py
python bench/play_bench.py
python bench/aio_many_bench.py
python bench/aio_many_bench.py --devices-in-another-process
python bench/capture_bench.py
