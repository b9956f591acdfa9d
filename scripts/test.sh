#!/usr/bin/env bash
# Every test: sets up if needed, then runs the C++ tests in a plain build, an
# AddressSanitizer+UBSan build and a ThreadSanitizer build, a bounded fuzzing
# pass, the Python tests against the installed module, the Python tests again
# against the module from the ASan build (the same build the C++ ASan tests
# ran in, so the core is compiled once per configuration), and last builds the
# sdist and a manylinux wheel and smoke-tests the wheel. Exits non-zero on any
# failure.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the edit-compile-test loop: the plain C++ tests
#                             and the Python tests without the VM, the soak
#                             and the sanitizer passes
#
# The Python tests spend most of their time waiting (for a device, a child
# process, a time-out handed to the code under test), so they run in
# KELPO_TEST_WORKERS processes (pytest-xdist; default twice the cores). The
# VM test and the soak keep the machine to themselves: they run after, alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/setup.sh

export PATH="$root/.venv/bin:$PATH"  # cmake and ninja from the venv
export CCACHE_BASEDIR="$root"
jobs=$(nproc)
workers=${KELPO_TEST_WORKERS:-$((2 * jobs))}

run_cpp_tests() {  # NAME [CMAKE ARGS...]
  local dir="build/cpp-$1"; shift
  echo "== C++ tests: $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELPO_BUILD_MODULE=OFF -DKELPO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The documentation site, warnings as errors (a broken link, a reference to a
# name that is gone): a few seconds, so the quick tier builds it too.
echo "== Docs (mkdocs build --strict)"
python -m mkdocs build --strict  # not --quiet: it hides the warnings that --strict counts

if ((quick)); then
  run_cpp_tests plain
  echo "== Python tests (quick: no VM, no soak; $workers workers)"
  python -m pytest -n "$workers" -m "not vm and not soak"
  exit
fi

run_cpp_tests plain
# The ASan build also makes the module that the ASan Python pass imports.
run_cpp_tests asan -DKELPO_SANITIZE=address,undefined -DKELPO_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)"
run_cpp_tests tsan -DKELPO_SANITIZE=thread

# The fuzzers run for a fixed time on one core each, one after another; the
# Python tests, mostly waiting, leave a core for them. Their report follows
# the Python tests'.
echo "== Fuzzing (bounded), beside the Python tests"
fuzz_log=build/fuzz.log
scripts/fuzz.sh "${KELPO_FUZZ_SECONDS:-20}" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
trap 'kill "$fuzz_pid" 2>/dev/null || true' EXIT

echo "== Python tests ($workers workers)"
python -m pytest -n "$workers" -m "not vm and not soak"
echo "== Python tests that keep the machine to themselves"
python -m pytest -m "vm or soak"

fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
trap - EXIT
echo "== Fuzzing (bounded)"
cat "$fuzz_log"
((fuzz_status == 0)) || exit "$fuzz_status"

echo "== Python tests against the module built with AddressSanitizer ($workers workers)"
scripts/pytest_asan.sh -n "$workers"

echo "== sdist, manylinux wheel, and the wheel installed into a fresh venv"
scripts/wheel.sh
