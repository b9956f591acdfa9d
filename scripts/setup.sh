#!/usr/bin/env bash
# Prepares a fresh machine: the Debian packages the build and tests need, a
# Python 3.12 virtual environment in .venv, and the project installed into it.
# Safe to run again; it only does what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Names that exist on Debian 12 and 13 alike. The nanopb generator is not here:
# it is pinned in the test extras, so its output does not depend on the release.
debian_packages=(
  g++ pkg-config
  libnanopb-dev                                      # the nanopb runtime
  libgtest-dev clang libclang-rt-dev                 # C++ tests, sanitizers, fuzzing
  qemu-system-x86 busybox-static cpio kmod xz-utils  # the USB gadget VM test
  ${KELPO_EXTRA_DEBIAN_PACKAGES:-}
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

find_python312() {
  local candidate
  if candidate=$(command -v python3.12) && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    echo "$candidate"; return
  fi
  if command -v pyenv >/dev/null; then
    for candidate in $(ls -d "$(pyenv root)"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
      "$candidate" -c 'import sys' 2>/dev/null && { echo "$candidate"; return; }
    done
  fi
  return 1
}

if ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  python=$(find_python312) || { echo "setup: no Python 3.12 on PATH or in pyenv" >&2; exit 1; }
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi

mkdir -p build
log=build/setup.log
pip() {
  if ! .venv/bin/python -m pip --disable-pip-version-check "$@" >"$log" 2>&1; then
    grep -v "^WARNING: Location" "$log" >&2
    echo "setup: pip $* failed (log in $log)" >&2
    exit 1
  fi
}
requirements() {  # ARGS of scripts/requirements.py
  local listed
  listed=$(.venv/bin/python scripts/requirements.py "$@") || exit 1
  mapfile -t REPLY_LIST <<<"$listed"
}
# The project's own build requirements (and the cmake and ninja it builds
# with) go into .venv, so that its wheel can be built without isolation below.
requirements --build
pip install "${REPLY_LIST[@]}" cmake ninja
# The dependencies are installed on their own, with build isolation: one that
# comes only as an sdist (cobs has no cp312 wheel) then brings its own build
# backend instead of needing one in .venv (a new venv has no setuptools).
requirements test bench
pip install "${REPLY_LIST[@]}"
# Without build isolation the project's wheel build reuses build/ and only
# recompiles what changed.
echo "setup: building and installing the project into .venv"
pip install --no-build-isolation --no-deps .
