#!/usr/bin/env bash
# Runs the Python tests against _creader built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the interpreter itself stays as it is). The VM
# and soak tests are left to the plain run. It shares build/cpp-asan with the
# C++ ASan tests, so scripts/test.sh compiles that configuration once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$root/.venv/bin:$PATH"
dir=build/cpp-asan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELPO_BUILD_MODULE=ON -DKELPO_BUILD_TESTS=ON -DKELPO_SANITIZE=address,undefined \
  -DPython_EXECUTABLE="$root/.venv/bin/python" \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target _creader
mkdir -p "$dir/_creader-stubs"
cp python/_creader-stubs/__init__.pyi "$dir/_creader-stubs/"

runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# CPython keeps much of its memory until exit by design: leaks are not ours to
# judge here. A small quarantine keeps freed memory reusable, so the tests that
# bound resident memory measure the module rather than the sanitizer.
LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH="$root/$dir" \
  python -m pytest -q -p no:cacheprovider -m "not vm and not soak" \
  -o addopts="--strict-markers" "$@"
