#!/usr/bin/env bash
# Prepares a fresh machine: the Debian packages the build and tests need, a
# Python 3.12 virtual environment in .venv, and the project installed into it.
# Safe to run again; it only does what is missing.
# Sourced (as tests do), it only defines its functions.
set -euo pipefail
fail() { echo "setup: $*" >&2; exit 1; }

# Ctrl-C reaches the step under way as well as this script: the step's own
# complaint (pip's log) and its failure are not the news, the interruption
# is. The trap runs as soon as the step has ended; dying of the signal
# lets the caller (run.sh, a shell loop) stop too.
stop_on_signals() {
  local signal
  for signal in INT TERM HUP; do
    # shellcheck disable=SC2064  # the signal is bound now
    trap "echo 'setup: interrupted' >&2; trap - $signal; kill -$signal \$\$" "$signal"
  done
}

# Runs a step with its output in LOG, shown only if it fails.
quietly() {  # LOG WHAT COMMAND...
  local log=$1 what=$2
  shift 2
  if ! "$@" >"$log" 2>&1; then
    grep -v "^WARNING: Location" "$log" >&2
    echo "setup: $what failed (log in $log)" >&2
    exit 1
  fi
}

main() {
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stop_on_signals
mkdir -p build

# A locale the machine may not have (LANG=en_US.UTF-8 on a minimal image)
# makes every tool warn; C.UTF-8 is always there and keeps output UTF-8.
if ! locale -k LC_CTYPE 2>/dev/null | grep -q 'charmap="UTF-8"' || locale 2>&1 | grep -q "Cannot set"; then
  export LC_ALL=C.UTF-8
fi

# Names that exist on Debian 12 and 13 alike. The nanopb generator is not here:
# it is pinned in the test extras, so its output does not depend on the release.
debian_packages=(
  g++ pkg-config ccache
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
  command -v apt-get >/dev/null ||
    fail "no apt-get: install ${missing[*]} (or your system's equivalents) and run again"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || fail "installing ${missing[*]} needs root: run this as root, or install them and run again"
    sudo=(sudo)
  fi
  # A fresh machine may still be running its own package updates: wait for
  # the package lock rather than fail on it.
  apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300)
  "${apt[@]}" update >build/apt.log 2>&1 && "${apt[@]}" install -y "${missing[@]}" >>build/apt.log 2>&1 || {
    tail -20 build/apt.log >&2
    fail "apt-get could not install ${missing[*]} (log in build/apt.log)"
  }
fi

# The real interpreter's path: a pyenv shim on PATH may stand for another
# version, or for none at all in this directory.
find_python312() {
  local candidate pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  command -v pyenv >/dev/null && pyenv_root=$(pyenv root)
  for candidate in "$(command -v python3.12 || true)" \
      $(ls -d "$pyenv_root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
    [[ -n $candidate ]] || continue
    "$candidate" -c 'import sys, venv; assert sys.version_info[:2] == (3, 12); print(sys.executable)' 2>/dev/null &&
      return
  done
  return 1
}

# A .venv left half-made by an interrupted run (no pip, another Python) is made again.
if ! .venv/bin/python -c 'import sys, pip; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  python=$(find_python312) ||
    fail "no Python 3.12 found on PATH or under ${PYENV_ROOT:-$HOME/.pyenv}/versions; install one (e.g. pyenv install 3.12) and run again"
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv || fail "$python -m venv .venv failed"
fi

pip() {
  quietly build/setup.log "pip $*" .venv/bin/python -m pip --disable-pip-version-check "$@"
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
requirements test bench docs
pip install "${REPLY_LIST[@]}"
# Without build isolation the project's wheel build reuses build/ and only
# recompiles what changed. ccache (which the build uses when it is there)
# keys paths relative to the clone, so the wheel built from the sdist
# (scripts/wheel.sh) reuses what this build compiled.
export CCACHE_BASEDIR="$root"
echo "setup: building and installing the project into .venv"
pip install --no-build-isolation --no-deps .
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
