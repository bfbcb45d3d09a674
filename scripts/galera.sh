#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster on loopback for the fault tests.
# Node K listens on ${ZORV_GALERA_ADDR_PREFIX}K (127.0.0.91..93 by default):
# port 3306 for clients, 4567 for the group, 4568 for incremental state
# transfer, 4444 for full state transfer (rsync). Node K keeps everything in
# DIR/nodeK: data/, mysqld.sock, node.pid, error.log.
#   scripts/galera.sh start DIR        fresh cluster, database zorv with the schema
#   scripts/galera.sh stop DIR [K]     every node (or node K) cleanly
#   scripts/galera.sh kill DIR K       SIGKILL node K
#   scripts/galera.sh restart DIR K    node K (killed or stopped) rejoins, waits until Synced
#   scripts/galera.sh status DIR       one line per node
#   scripts/galera.sh reset DIR        drop and reload the schema through node 1
# As root the nodes run as user mysql, so DIR must be reachable by that user:
# with the server as root, the joiner's rsync daemon drops to user nobody and
# cannot write the data directory, and the state transfer fails.
set -euo pipefail
usage="usage: galera.sh start|stop|kill|restart|status|reset DIR [K]"
cmd=${1:?$usage}
dir=$(mkdir -p "${2:?DIR}" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${ZORV_GALERA_ADDR_PREFIX:-127.0.0.9}
user=zorv
pass=${ZORV_TEST_DB_PASSWORD:-zorvtest}
timeout=${ZORV_GALERA_TIMEOUT:-120}
provider=${ZORV_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}
nodes=(1 2 3)
if [ "$(id -u)" = 0 ]; then runas=mysql; else runas=$(id -un); fi

addr() { echo "$prefix$1"; }
ndir() { echo "$dir/node$1"; }
sock() { echo "$dir/node$1/mysqld.sock"; }
die() { echo "galera: $*" >&2; exit 1; }

client() { local k=$1; shift; mariadb --no-defaults --socket="$(sock "$k")" -uroot "$@"; }
# One value of SHOW GLOBAL STATUS on node K, empty when it does not answer.
status_var() {
  client "$1" -N -B --connect-timeout=2 -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2 || true
}

# Pid of node K when it runs: the process this script started for it (kept in
# nodeK/node.pid, since the server writes its own pid file only once it is
# ready), and only if it is the mariadbd of this node's data directory (a
# stale pid file may name anything).
node_pid() {
  local f pid
  f="$(ndir "$1")/node.pid"
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "mariadbd.*--datadir=$(ndir "$1")/data " || return 1
  echo "$pid"
}

# True while process PID exists and has not yet become a zombie: only then
# are all its files closed, its ports among them (its command line is gone
# earlier, while it may still be listening).
alive() {
  local state
  state=$(sed -n 's/^[^)]*) \([A-Za-z]\).*/\1/p' 2>/dev/null <"/proc/$1/stat") || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

node_args() {
  local k=$1 a
  a=$(addr "$k")
  local cluster="gcomm://$(addr 1):4567,$(addr 2):4567,$(addr 3):4567"
  local options="gmcast.listen_addr=tcp://$a:4567;ist.recv_addr=$a:4568;gcache.size=64M"
  options+=";evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S"
  printf '%s\n' --no-defaults --user="$runas" --datadir="$(ndir "$k")/data" \
    --socket="$(sock "$k")" --pid-file="$(ndir "$k")/mysqld.pid" \
    --bind-address="$a" --port=3306 --skip-name-resolve --performance-schema=OFF \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=32M --innodb-flush-log-at-trx-commit=2 \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=zorvtest \
    --wsrep-cluster-address="$cluster" --wsrep-node-address="$a" --wsrep-node-name="node$k" \
    --wsrep-provider-options="$options" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="$a:4444"
}

# Starts node K in the background with extra arguments (--wsrep-new-cluster, a start position).
declare -A launched
launch() {
  local k=$1; shift
  local -a args
  mapfile -t args < <(node_args "$k")
  mariadbd "${args[@]}" --log-error="$(ndir "$k")/error.log" "$@" </dev/null >/dev/null 2>&1 &
  launched[$k]=$!
  echo "$!" >"$(ndir "$k")/node.pid"
}

# Waits until node K is Synced and ready in a cluster of `want` nodes (any size when empty).
wait_synced() {
  local k=$1 want=${2:-} ready state size
  for _ in $(seq 1 $((timeout * 5))); do
    if [ -n "${launched[$k]:-}" ] && ! alive "${launched[$k]}"; then
      tail -n 20 "$(ndir "$k")/error.log" >&2 || true
      die "node $k ended while starting (see $(ndir "$k")/error.log)"
    fi
    ready=$(status_var "$k" wsrep_ready)
    state=$(status_var "$k" wsrep_local_state_comment)
    size=$(status_var "$k" wsrep_cluster_size)
    if [ "$ready" = ON ] && [ "$state" = Synced ] && { [ -z "$want" ] || [ "$size" = "$want" ]; }; then
      return 0
    fi
    sleep 0.2
  done
  tail -n 20 "$(ndir "$k")/error.log" >&2 || true
  die "node $k not Synced after ${timeout}s (ready=$ready state=$state size=$size)"
}

# SIGTERM to node K, then waits for it to end (SIGKILL as a last resort).
stop_node() {
  local pid
  pid=$(node_pid "$1") || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 $((timeout * 10))); do alive "$pid" || return 0; sleep 0.1; done
  echo "galera: node $1 did not stop, killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
}

port_free() { ! ss -Htln "src $1:$2" | grep -q .; }

# The schema on every node: the same number of tables in zorv as node 1 has.
wait_schema() {
  local want n
  want=$(client 1 -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='zorv'")
  for k in "${nodes[@]}"; do
    node_pid "$k" >/dev/null || continue
    for _ in $(seq 1 $((timeout * 5))); do
      n=$(client "$k" -N -B -e "SET SESSION wsrep_sync_wait=15;
            SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='zorv'" 2>/dev/null || true)
      [ "$n" = "$want" ] && break
      sleep 0.2
    done
    [ "$n" = "$want" ] || die "node $k has $n tables in zorv, node 1 has $want"
  done
}

load_schema() {
  client 1 -e "DROP DATABASE IF EXISTS zorv; CREATE DATABASE zorv CHARACTER SET utf8mb4;"
  client 1 zorv <"$here/sql/schema.sql"
  wait_schema
}

need_node() {
  local k=${1:?node number 1..3}
  case "$k" in 1|2|3) ;; *) die "no node $k (1..3)" ;; esac
}

case "$cmd" in
start)
  [ -f "$provider" ] || die "no Galera provider at $provider (package galera-4)"
  for k in "${nodes[@]}"; do stop_node "$k"; done
  for k in "${nodes[@]}"; do
    for p in 3306 4567 4568 4444; do
      port_free "$(addr "$k")" "$p" || die "$(addr "$k"):$p is taken (another cluster on these addresses?)"
    done
  done
  rm -rf "$dir"/node1 "$dir"/node2 "$dir"/node3
  if [ "$runas" != "$(id -un)" ]; then
    chmod 0755 "$dir"
    runuser -u "$runas" -- test -x "$dir" ||
      die "user $runas cannot reach $dir: a parent directory is not searchable by others; pick a DIR elsewhere"
  fi
  for k in "${nodes[@]}"; do mkdir -p "$(ndir "$k")/data"; done
  chown -R "$runas" "$dir"/node1 "$dir"/node2 "$dir"/node3
  mariadb-install-db --no-defaults --datadir="$(ndir 1)/data" --user="$runas" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { tail -n 20 "$dir/install.log" >&2; die "mariadb-install-db failed"; }
  launch 1 --wsrep-new-cluster
  wait_synced 1
  # Both joiners at once: node 1 serves one full state transfer at a time and
  # the other joiner retries until it is free.
  launch 2
  launch 3
  for k in 2 3; do wait_synced "$k"; done
  for k in "${nodes[@]}"; do wait_synced "$k" 3; done
  client 1 -e "CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$pass';
               GRANT ALL ON zorv.* TO '$user'@'%';"
  load_schema
  for k in "${nodes[@]}"; do
    mariadb --no-defaults -h "$(addr "$k")" -P 3306 -u"$user" -p"$pass" zorv -e "SELECT 1" >/dev/null ||
      die "user $user cannot log in on node $k"
  done
  echo "galera: running on $(addr 1),$(addr 2),$(addr 3) port 3306 (data under $dir)"
  ;;
stop)
  if [ -n "${3:-}" ]; then
    need_node "$3"; stop_node "$3"; echo "galera: node $3 stopped"
  else
    # All at once: SIGTERM to every node first, then wait for each.
    for k in "${nodes[@]}"; do pid=$(node_pid "$k") && kill "$pid" 2>/dev/null || true; done
    for k in "${nodes[@]}"; do stop_node "$k"; done
    echo "galera: stopped"
  fi
  ;;
kill)
  need_node "${3:-}"
  pid=$(node_pid "$3") || die "node $3 is not running"
  kill -9 "$pid"
  for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
  echo "galera: node $3 killed (pid $pid)"
  ;;
restart)
  need_node "${3:-}"
  k=$3
  node_pid "$k" >/dev/null && die "node $k is running; kill or stop it first"
  [ -d "$(ndir "$k")/data/mysql" ] || die "node $k has no data; use start for a fresh cluster"
  # A clean stop leaves the position in grastate.dat; after a crash the seqno
  # there is -1 and the position must be recovered from InnoDB first.
  seqno=$(sed -n 's/^seqno:[[:space:]]*//p' "$(ndir "$k")/data/grastate.dat" 2>/dev/null || true)
  start=()
  if [ -z "$seqno" ] || [ "$seqno" = -1 ]; then
    mapfile -t args < <(node_args "$k")
    log="$(ndir "$k")/recover.log"
    rm -f "$log"
    mariadbd "${args[@]}" --log-error="$log" --wsrep-recover </dev/null >/dev/null 2>&1 ||
      { tail -n 20 "$log" >&2; die "node $k: position recovery failed"; }
    pos=$(sed -n 's/.*WSREP: Recovered position: *//p' "$log" | tail -n 1)
    [ -n "$pos" ] || { tail -n 20 "$log" >&2; die "node $k: no position recovered"; }
    start=(--wsrep-start-position="$pos")
  fi
  launch "$k" "${start[@]}"
  wait_synced "$k"
  echo "galera: node $k Synced (cluster size $(status_var "$k" wsrep_cluster_size))"
  ;;
status)
  for k in "${nodes[@]}"; do
    if node_pid "$k" >/dev/null; then
      echo "node$k $(addr "$k") ready=$(status_var "$k" wsrep_ready)" \
        "state=$(status_var "$k" wsrep_local_state_comment) size=$(status_var "$k" wsrep_cluster_size)"
    else
      echo "node$k $(addr "$k") down"
    fi
  done
  ;;
reset)
  load_schema
  # Settings a test may have changed at run time go back to the server's defaults.
  for k in "${nodes[@]}"; do
    node_pid "$k" >/dev/null && client "$k" -e "SET GLOBAL wsrep_retry_autocommit=DEFAULT"
  done
  echo "galera: schema reloaded"
  ;;
*) echo "$usage" >&2; exit 2 ;;
esac
