#!/usr/bin/env bash
# A private MariaDB instance for tests and local runs: its own data directory,
# port 3306 on a loopback address of its own, database zorv with the schema.
#   scripts/testdb.sh start DIR [ADDRESS]   fresh schema (default address 127.0.0.77)
#   scripts/testdb.sh up DIR [ADDRESS]      start if needed, keep the data
#   scripts/testdb.sh stop DIR
#   scripts/testdb.sh reset DIR             (drop and reload the schema)
set -euo pipefail
cmd=${1:?usage: testdb.sh start|up|stop|reset DIR [ADDRESS]}
dir=$(mkdir -p "${2:?DIR}" && cd "$2" && pwd)
addr=${3:-${ZORV_TEST_DB_ADDR:-127.0.0.77}}
here=$(cd "$(dirname "$0")/.." && pwd)
sock="$dir/mysqld.sock"
user=zorv
pass=${ZORV_TEST_DB_PASSWORD:-zorvtest}

client() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

load_schema() {
  client -e "DROP DATABASE IF EXISTS zorv; CREATE DATABASE zorv CHARACTER SET utf8mb4;"
  client zorv < "$here/sql/schema.sql"
}

running() { [ -S "$sock" ] && mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; }

case "$cmd" in
up)
  if running; then echo "testdb: running on $addr:3306"; exit 0; fi
  if [ -d "$dir/data/zorv" ]; then exec "$0" restart "$dir" "$addr"; fi
  exec "$0" start "$dir" "$addr"
  ;;
restart)
  mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --bind-address="$addr" --port=3306 \
    --user="$(id -un)" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-name-resolve \
    >/dev/null 2>&1 &
  for _ in $(seq 1 100); do running && break; sleep 0.2; done
  running
  echo "testdb: running on $addr:3306 (data kept)"
  ;;
start)
  if running; then
    load_schema; echo "testdb: already running on $addr:3306, schema reloaded"; exit 0
  fi
  rm -rf "$dir/data"; mkdir -p "$dir/data"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --bind-address="$addr" --port=3306 \
    --user="$(id -un)" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-name-resolve \
    >/dev/null 2>&1 &
  for _ in $(seq 1 100); do
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.2
  done
  mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null
  client -e "CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$pass';
             GRANT ALL ON zorv.* TO '$user'@'%'; FLUSH PRIVILEGES;"
  load_schema
  echo "testdb: running on $addr:3306 (socket $sock)"
  ;;
stop)
  if [ -f "$dir/mysqld.pid" ]; then
    pid=$(cat "$dir/mysqld.pid")
    kill "$pid" 2>/dev/null || true
    # A loaded machine may take a while to shut it down; its address is free only then.
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  echo "testdb: stopped"
  ;;
reset)
  load_schema
  ;;
*) echo "usage: testdb.sh start|up|stop|reset DIR [ADDRESS]" >&2; exit 2 ;;
esac
