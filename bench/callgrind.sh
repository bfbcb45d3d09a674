#!/usr/bin/env bash
# Instructions of the daemon's worker under callgrind: per keep-alive and per
# stored SMS at 1,000 and 50,000 lines, per confirmed number of a send run of
# 50,000 numbers over 50 and 5,000 lines. Slow (the worker runs under
# valgrind): not part of bench/run.sh. The driver zeroes and dumps the
# worker's counters with callgrind_control, which reaches a forked process
# only when valgrind traces children (the driver passes --trace-children=yes).
#   bench/callgrind.sh [--smoke]
# ZORV_BENCH_DB_ADDR picks the loopback address of the database (127.0.0.85),
# ZORV_BENCH_BUILD the build directory (build-callgrind, RelWithDebInfo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
addr=${ZORV_BENCH_DB_ADDR:-127.0.0.85}
build=${ZORV_BENCH_BUILD:-$here/build-callgrind}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvcron zorv-bench >/dev/null
db="$build/benchdb"
"$here/scripts/testdb.sh" start "$db" "$addr" >/dev/null
trap '"$here/scripts/testdb.sh" stop "$db" >/dev/null || true' EXIT
echo "zorvcron worker instructions (callgrind), $(date -u '+%Y-%m-%d %H:%M UTC'), database $addr"
"$build/bench/zorv-bench" --bin "$build" --db-host "$addr" --db-password "${ZORV_TEST_DB_PASSWORD:-zorvtest}" \
  --valgrind "$(command -v valgrind)" --only callgrind "$@"
