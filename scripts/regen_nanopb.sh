#!/usr/bin/env bash
# Regenerates the committed nanopb output from the header schema with the
# pinned generator (nanopb and grpcio-tools from the test extras), so the
# output is the same on every machine whatever nanopb a distribution ships.
#   scripts/regen_nanopb.sh          rewrite generated_nanopb/
#   scripts/regen_nanopb.sh --check  fail if regenerating would change anything
# PYTHON names the interpreter that has the generator (default: .venv's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The plugin script and the well-known protos (timestamp.proto) both come from
# the pinned packages, never from the system.
if ! paths=$("$python" - 2>/dev/null <<'PY'
import importlib.metadata, pathlib, sysconfig
import grpc_tools, nanopb  # noqa: F401
print(pathlib.Path(sysconfig.get_path("scripts")) / "protoc-gen-nanopb")
print(pathlib.Path(grpc_tools.__file__).parent / "_proto")
print(", ".join(f"{n} {importlib.metadata.version(n)}" for n in ("nanopb", "grpcio-tools")))
PY
); then
  echo "regen_nanopb: $python lacks the pinned generator: pip install '.[test]'" >&2
  exit 1
fi
{ read -r plugin; read -r well_known; read -r versions; } <<<"$paths"

cd "$root"
"$python" -m grpc_tools.protoc -I. -I"$well_known" \
  --plugin=protoc-gen-nanopb="$plugin" --nanopb_out="$out" \
  kelpo_schema/v1/wire/header.proto google/protobuf/timestamp.proto

if [[ "${1:-}" == "--check" ]]; then
  if ! diff -ru generated_nanopb "$out"; then
    echo "generated_nanopb/ is stale (generator: $versions): run scripts/regen_nanopb.sh" >&2
    exit 1
  fi
  echo "generated_nanopb/ matches the schema"
else
  rm -rf generated_nanopb
  cp -r "$out" generated_nanopb
fi
