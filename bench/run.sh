#!/usr/bin/env bash
# Builds in Release, starts a private MariaDB, runs every workload against the
# real daemon beside its floor, prints one table and stops the database.
#   bench/run.sh [--smoke] [--only keepalive|inbound|send|paced|expansion|idle|fleet-keepalive|rebuild|fleet-send|remote-db|
#                hang|overload|fleet-remote|cluster]
#                [--relay-delay-us US] [--relay-addr ADDR] [--remote-rounds N]
#                [--remote-part keep-alive|inbound|'send run']
# ZORV_BENCH_DB_ADDR picks the loopback address of the database (127.0.0.85).
# The remote-db and fleet-remote workloads' delay relay listens on port 3306
# of the address after it (--relay-addr to choose another), 500 us each way by
# default. The hang workload freezes the database (SIGSTOP) for 30 s.
# The cluster workload starts a three-node Galera cluster with
# scripts/galera.sh under build-bench/benchcluster (nodes on
# ${ZORV_GALERA_ADDR_PREFIX:-127.0.0.9}1..3) and stops it when it is done.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
addr=${ZORV_BENCH_DB_ADDR:-127.0.0.85}
build=${ZORV_BENCH_BUILD:-$here/build-bench}
prefix=${ZORV_GALERA_ADDR_PREFIX:-127.0.0.9}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvcron zorv-bench >/dev/null
db="$build/benchdb"
cluster="$build/benchcluster"
stop() {
  "$here/scripts/testdb.sh" stop "$db" >/dev/null || true
  # The driver stops the cluster itself; this is for an interrupted run.
  if [ -d "$cluster/node1" ]; then "$here/scripts/galera.sh" stop "$cluster" >/dev/null || true; fi
}
"$here/scripts/testdb.sh" start "$db" "$addr" >/dev/null
trap stop EXIT
echo "zorvcron benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, database $addr"
"$build/bench/zorv-bench" --bin "$build" --db-host "$addr" --db-password "${ZORV_TEST_DB_PASSWORD:-zorvtest}" \
  --db-pid-file "$db/mysqld.pid" --galera "$here/scripts/galera.sh" --cluster-dir "$cluster" --cluster-hosts "${prefix}1,${prefix}2,${prefix}3" "$@"
