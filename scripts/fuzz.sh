#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) and runs each
# for a bounded time from the seed corpora. Fails on any finding.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$root/.venv/bin:$PATH"
seconds=${1:-20}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELPO_BUILD_MODULE=OFF -DKELPO_BUILD_FUZZ=ON \
  "-DKELPO_SANITIZE=address,undefined,fuzzer-no-link" >/dev/null
cmake --build "$dir" -j "$(nproc)"
mkdir -p "$dir/artifacts"
status=0
for target in cobs_decode decode_frame extract_frames protobuf_columns round_trip; do
  mkdir -p "$dir/corpus/$target"
  log="$dir/$target.log"
  # -close_fd_mask=2: the deframer logs every bad chunk on stderr by design.
  if "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -close_fd_mask=2 \
      -artifact_prefix="$dir/artifacts/${target}-" "$dir/corpus/$target" "fuzz/seeds/$target" >"$log" 2>&1; then
    echo "fuzz $target: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1), no findings"
  else
    echo "fuzz $target: FINDING (see $log and $dir/artifacts)"
    tail -30 "$log"
    status=1
  fi
done
exit $status
