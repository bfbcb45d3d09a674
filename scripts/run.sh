#!/usr/bin/env bash
# Installs what is needed, builds, starts a local MariaDB with the schema and a
# demo configuration in ./run, and starts `zorvcron -d` there: the daemon
# detaches, and its trace keeps coming to this terminal.
#   scripts/run.sh [zorvcron|zorvcron-alt]    start
#   scripts/run.sh stop                        stop the daemon and the database
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/run"
addr=${ZORV_DB_ADDR:-127.0.0.77}
cfg="$run/config.inc.php"
pidfile="$run/zorvcron.pid"

if [ "${1:-}" = stop ]; then
  # The daemon named in its pid file, and only that one. A file left by a
  # daemon that did not stop cleanly may name another process by now: the
  # pid must still be this demo's daemon.
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- " $cfg"; then
      kill -TERM "$pid"
      for _ in $(seq 1 100); do [ -e "$pidfile" ] || break; sleep 0.1; done
      echo "zorvcron: stopped (pid $pid)"
    else
      rm -f "$pidfile"
      echo "zorvcron: not running (stale $pidfile removed)"
    fi
  else
    echo "zorvcron: not running (no $pidfile)"
  fi
  "$top/scripts/testdb.sh" stop "$run/db"
  exit 0
fi
binary=${1:-zorvcron}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target zorvcron zorvcron-alt zorvctl zorv-gwsim
mkdir -p "$run"
ZORV_TEST_DB_PASSWORD=zorvdemo "$top/scripts/testdb.sh" up "$run/db" "$addr"
if [ ! -f "$cfg" ]; then
  cat >"$cfg" <<CFG
<?php
\$dbhost='$addr';
\$dbuser='zorv';
\$dbpw='zorvdemo';
\$dbname='zorv';
\$zorvcronport='44444';
\$charset='utf8';
\$zorvcron_pidfile='$pidfile';
?>
CFG
fi
# A demo configuration from before pid files gets its line.
if ! grep -q "^\\\$zorvcron_pidfile=" "$cfg"; then
  sed -i "/^?>/i \\\$zorvcron_pidfile='$pidfile';" "$cfg"
fi
if [ -x "$top/scripts/install-frontend.sh" ]; then "$top/scripts/install-frontend.sh" "$run"; fi
cd "$run"
"$top/build/$binary" -d "$cfg" "$run/zorvsms.log"
echo "zorvcron: started in $run (log: $run/zorvsms.log); stop with: scripts/run.sh stop"
