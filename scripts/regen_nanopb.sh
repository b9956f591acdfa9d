#!/usr/bin/env bash
# Regenerates the committed nanopb output from the header schema.
#   scripts/regen_nanopb.sh          rewrite generated_nanopb/
#   scripts/regen_nanopb.sh --check  fail if regenerating would change anything
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
include=/usr/include  # google/protobuf/timestamp.proto, from libprotobuf-dev
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cd "$root"
protoc -I. -I"$include" --nanopb_out="$out" \
  kelpo_schema/v1/wire/header.proto "$include/google/protobuf/timestamp.proto"

if [[ "${1:-}" == "--check" ]]; then
  if ! diff -ru generated_nanopb "$out"; then
    echo "generated_nanopb/ is stale: run scripts/regen_nanopb.sh" >&2
    exit 1
  fi
  echo "generated_nanopb/ matches the schema"
else
  rm -rf generated_nanopb
  cp -r "$out" generated_nanopb
fi
