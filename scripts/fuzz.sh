#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on a
# working copy of the committed seed corpus. A crash, a leak or a read past the
# input fails the run.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
#   scripts/fuzz.sh --build-only           the targets built, none run
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build="$top/build-fuzz"
cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DZORV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
[ "$seconds" = --build-only ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total=0
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  mkdir -p "$work/$name"
  cp -r "$top/fuzz/corpus/$name/." "$work/$name/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  (cd "$work" && "$target" -max_total_time="$seconds" -max_len=5000 -print_final_stats=1 "$work/$name" \
      >"$work/$name.log" 2>&1) || { tail -40 "$work/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  runs=$(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}')
  echo "fuzz: $name ok, $runs executions"
  total=$((total + ${runs:-0}))
done
echo "fuzz: all targets ok, $total executions in all"
