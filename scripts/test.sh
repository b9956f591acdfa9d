#!/usr/bin/env bash
# Every test: sets up if needed, then runs the C++ tests in a plain build, an
# AddressSanitizer+UBSan build and a ThreadSanitizer build, a bounded fuzzing
# pass, the Python tests against the installed module, the Python tests again
# against a module built with AddressSanitizer, and last builds the sdist and a
# manylinux wheel and smoke-tests the wheel. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

export PATH="$root/.venv/bin:$PATH"  # cmake and ninja from the venv
jobs=$(nproc)

run_cpp_tests() {  # NAME [CMAKE ARGS...]
  local dir="build/cpp-$1"; shift
  echo "== C++ tests: $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELPO_BUILD_MODULE=OFF -DKELPO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_cpp_tests plain
run_cpp_tests asan -DKELPO_SANITIZE=address,undefined
run_cpp_tests tsan -DKELPO_SANITIZE=thread

echo "== Fuzzing (bounded)"
scripts/fuzz.sh "${KELPO_FUZZ_SECONDS:-20}"

echo "== Python tests"
python -m pytest

echo "== Python tests against the module built with AddressSanitizer"
scripts/pytest_asan.sh

echo "== sdist, manylinux wheel, and the wheel installed into a fresh venv"
scripts/wheel.sh
