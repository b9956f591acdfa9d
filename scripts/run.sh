#!/usr/bin/env bash
# The main job: set up if needed, then run the creader tool.
# With no arguments it runs the live demo on a simulated link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "$root/.venv/bin/python" -m creader "$@"
