#!/usr/bin/env bash
# The main job: set up if needed, then run the creader tool.
# With no arguments it decodes the sample capture shipped with the project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
if (($# == 0)); then set -- decode; fi
exec "$root/.venv/bin/python" -m creader "$@"
