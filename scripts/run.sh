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

if [ "${1:-}" = stop ]; then
  pkill -TERM -f -- "-d $cfg" 2>/dev/null || true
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
?>
CFG
fi
if [ -x "$top/scripts/install-frontend.sh" ]; then "$top/scripts/install-frontend.sh" "$run"; fi
cd "$run"
"$top/build/$binary" -d "$cfg" "$run/zorvsms.log"
echo "zorvcron: started in $run (log: $run/zorvsms.log); stop with: scripts/run.sh stop"
