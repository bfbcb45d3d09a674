#!/usr/bin/env bash
# Builds in Release, starts a private MariaDB, runs every workload against the
# real daemon beside its floor, prints one table and stops the database.
#   bench/run.sh [--smoke] [--only keepalive|inbound|send|expansion|idle]
# ZORV_BENCH_DB_ADDR picks the loopback address of the database (127.0.0.85).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
addr=${ZORV_BENCH_DB_ADDR:-127.0.0.85}
build=${ZORV_BENCH_BUILD:-$here/build-bench}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvcron zorv-bench >/dev/null
db="$build/benchdb"
"$here/scripts/testdb.sh" start "$db" "$addr" >/dev/null
trap '"$here/scripts/testdb.sh" stop "$db" >/dev/null' EXIT
echo "zorvcron benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, database $addr"
"$build/bench/zorv-bench" --bin "$build" --db-host "$addr" --db-password "${ZORV_TEST_DB_PASSWORD:-zorvtest}" "$@"
