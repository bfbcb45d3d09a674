#!/usr/bin/env bash
# The Debian package, end to end on this machine: cpack builds it from this
# build tree, lintian finds no error, systemd-analyze accepts the unit, dpkg
# installs it (twice: the maintainer scripts are idempotent), promtool accepts
# the alert rules it installs, the unit's own ExecStart, run as its user from
# its working directory against the test database, starts a daemon that
# answers CRON, writes its pid file and log and ends cleanly on SIGTERM;
# logrotate rotates the log while the daemon writes and no line is lost; purge
# removes what the installation made. The package is purged at the end
# whatever happens.
#   package_test.sh BUILD_DIR SOURCE_DIR HAS_ZORVCTL(0|1)
# Environment: ZORV_TEST_DB_HOST, ZORV_TESTDB_DIR (the ctest fixture's database).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
has_zorvctl=${3:-0}
db_host=${ZORV_TEST_DB_HOST:?the test database address}

skip() { echo "SKIP: $*"; exit 77; }
ok() { echo "ok: $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }
# expect DESCRIPTION COMMAND...: the command must succeed.
expect() {
  local what=$1; shift
  if "$@"; then ok "$what"; else die "$what"; fi
}

[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze logrotate setpriv mariadb promtool; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
if dpkg-query -W -f='${db:Status-Status}' zorvcron 2>/dev/null | grep -qv not-installed; then
  skip "a zorvcron package is on this machine; this test installs and purges its own"
fi
if getent passwd zorvcron >/dev/null || getent group zorvcron >/dev/null; then
  skip "user or group zorvcron exists already; this test creates and removes them"
fi

work=$(mktemp -d /tmp/zorvpkg.XXXXXX)
rmem=/proc/sys/net/core/rmem_max
rmem_before=$(cat "$rmem")
supervisor=
worker=
writer=

# A process that exists and is not a zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
gone() { ! alive "$1"; }
no_user() { ! getent passwd "$1" >/dev/null; }
no_group() { ! getent group "$1" >/dev/null; }

cleanup() {
  local rc=$?
  for pid in $writer $worker $supervisor; do
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if dpkg-query -W -f='${db:Status-Status}' zorvcron 2>/dev/null | grep -qv not-installed; then
    dpkg --purge zorvcron >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log" >&2
  fi
  # The package's sysctl drop-in changed a system-wide limit: put it back.
  if [ "$(cat "$rmem")" != "$rmem_before" ]; then echo "$rmem_before" >"$rmem" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# --- Build ------------------------------------------------------------------
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$work/zorvcron_${version}_${arch}.deb"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; die "cpack"; }
expect "cpack made $(basename "$deb")" test -f "$deb"

# --- lintian ----------------------------------------------------------------
lintian_rc=0
lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
echo "lintian: $(grep -c '^E: ' "$work/lintian.txt" || true) errors, $(grep -c '^W: ' "$work/lintian.txt" || true) warnings"
expect "lintian reports no error" test "$lintian_rc" = 0 -a "$(grep -c '^E: ' "$work/lintian.txt" || true)" = 0

# --- What the package holds ---------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/contents"
want=(
  "-rwxr-xr-x ./usr/sbin/zorvcron"
  "-rwxr-xr-x ./usr/sbin/zorvcron-alt"
  "-rwxr-xr-x ./usr/bin/zorv-gwsim"
  "-rw-r--r-- ./usr/share/zorvcron/schema.sql"
  "-rw-r--r-- ./usr/share/zorvcron/send_mail.php"
  "-rw-r--r-- ./usr/share/zorvcron/dopost.php"
  "-rw-r--r-- ./usr/share/zorvcron/prometheus/zorvcron-alerts.yml"
  "-rw-r----- ./etc/zorvcron/config.inc.php"
  "-rw-r--r-- ./etc/logrotate.d/zorvcron"
  "-rw-r--r-- ./usr/lib/systemd/system/zorvcron.service"
  "-rw-r--r-- ./usr/lib/sysctl.d/60-zorvcron.conf"
  "-rw-r--r-- ./usr/share/man/man8/zorvcron.8.gz"
  "lrwxrwxrwx ./usr/share/man/man8/zorvcron-alt.8.gz"
  "-rw-r--r-- ./usr/share/man/man1/zorv-gwsim.1.gz"
)
if [ "$has_zorvctl" = 1 ]; then
  want+=("-rwxr-xr-x ./usr/bin/zorvctl" "-rw-r--r-- ./usr/share/man/man1/zorvctl.1.gz")
fi
for line in "${want[@]}"; do
  grep -qxF -- "$line" "$work/contents" || { cat "$work/contents"; die "package holds $line"; }
done
ok "package holds ${#want[@]} files with their modes"
depends=$(dpkg-deb -f "$deb" Depends)
expect "Depends names adduser" grep -qE '(^|, )adduser(,|$)' <<<"$depends"
expect "Depends names libmariadb3" grep -qE '(^|, )libmariadb3( |,|$)' <<<"$depends"
expect "Recommends php-cli" test "$(dpkg-deb -f "$deb" Recommends)" = php-cli
dpkg-deb -e "$deb" "$work/control"
expect "configuration and logrotate file are conffiles" \
  test "$(sort "$work/control/conffiles")" = "$(printf '/etc/logrotate.d/zorvcron\n/etc/zorvcron/config.inc.php')"

# --- Install, twice -----------------------------------------------------------
for round in first second; do
  dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "dpkg -i ($round time)"; }
  ok "dpkg -i ($round time)"
done

owner_mode() { stat -c '%U:%G %a' "$1"; }
wants=/etc/systemd/system/multi-user.target.wants/zorvcron.service
expect "installing does not enable the service" test ! -e "$wants" -a ! -L "$wants"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd zorvcron)
expect "system user zorvcron (uid $uid, home $home, shell $shell)" \
  test "$uid" -lt 1000 -a "$home" = /var/lib/zorvcron -a "$shell" = /usr/sbin/nologin
expect "group zorvcron is the user's" test "$(id -gn zorvcron)" = zorvcron
while read -r path want_owner_mode; do
  expect "$path is $want_owner_mode" test "$(owner_mode "$path")" = "$want_owner_mode"
done <<'MODES'
/var/lib/zorvcron zorvcron:zorvcron 750
/var/log/zorvcron zorvcron:zorvcron 750
/var/lib/zorvcron/send_mail.php root:root 644
/var/lib/zorvcron/dopost.php root:root 644
/etc/zorvcron/config.inc.php root:zorvcron 640
/usr/sbin/zorvcron root:root 755
MODES
rules=/usr/share/zorvcron/prometheus/zorvcron-alerts.yml
promtool check rules "$rules" >"$work/rules.txt" 2>&1 || { cat "$work/rules.txt"; die "promtool check rules $rules"; }
ok "promtool accepts the installed alert rules"
for script in send_mail.php dopost.php; do
  expect "$script copied into the working directory" cmp -s "/usr/share/zorvcron/$script" "/var/lib/zorvcron/$script"
done
if [ "$rmem_before" -lt 33554432 ] && [ -w "$rmem" ]; then
  expect "postinst applied the sysctl drop-in (net.core.rmem_max $(cat "$rmem"))" test "$(cat "$rmem")" = 33554432
else
  echo "note: net.core.rmem_max was $rmem_before and is $(cat "$rmem"); nothing to show for the drop-in here"
fi

# --- The unit -----------------------------------------------------------------
unit=/usr/lib/systemd/system/zorvcron.service
systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt"; die "systemd-analyze verify"; }
expect "systemd-analyze verify accepts the unit, silently" test ! -s "$work/verify.txt"
unit_key() { sed -n "s/^$1=//p" "$unit"; }
exec_start=$(unit_key ExecStart)
workdir=$(unit_key WorkingDirectory)
user=$(unit_key User)
group=$(unit_key Group)
pidfile=$(unit_key PIDFile)
rundir=/run/$(unit_key RuntimeDirectory)
umask_=$(unit_key UMask)
config=/etc/zorvcron/config.inc.php
expect "the unit's PIDFile is the example configuration's pid file" \
  grep -qxF "\$zorvcron_pidfile='$pidfile';" "$config"
expect "ExecStart reads $config" grep -qF " $config " <<<"$exec_start "
log=$(awk '{print $NF}' <<<"$exec_start")
expect "the pid file lies in the RuntimeDirectory" test "$(dirname "$pidfile")" = "$rundir"

# The administrator's part: the database and a port of this test's own.
port=
for candidate in $(shuf -i 20000-60000 -n 50); do
  if [ -z "$(ss -Hlun "sport = :$candidate")" ]; then port=$candidate; break; fi
done
[ -n "$port" ] || die "no free UDP port"
sed -i -e "s/^\$dbhost='.*';/\$dbhost='$db_host';/" -e "s/^\$dbpw='.*';/\$dbpw='zorvtest';/" \
  -e "s/^\$zorvcronport='.*';/\$zorvcronport='$port';/" "$config"
sql() { mariadb --no-defaults -h "$db_host" -uzorv -pzorvtest zorv -e "$1"; }
"$src/scripts/testdb.sh" reset "${ZORV_TESTDB_DIR:?the test database directory}" >/dev/null

# What systemd does for the unit: the runtime directory, then ExecStart as
# User/Group from WorkingDirectory with UMask and a plain environment.
install -d -o "$user" -g "$group" -m 0755 "$rundir"
start_rc=0
(cd "$workdir" && umask "$umask_" &&
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin \
    setpriv --reuid="$user" --regid="$group" --init-groups $exec_start) || start_rc=$?
expect "ExecStart returns 0 (Type=forking)" test "$start_rc" = 0
expect "the pid file is there when ExecStart returns" test -s "$pidfile"
supervisor=$(cat "$pidfile")
expect "the pid file names a live process ($supervisor)" alive "$supervisor"
expect "the supervisor runs as $user" test "$(stat -c %U "/proc/$supervisor")" = "$user"
expect "the supervisor runs in $workdir" test "$(readlink "/proc/$supervisor/cwd")" = "$workdir"

# Front-end commands from loopback: one datagram out, the reply read whole.
exec 3<>"/dev/udp/127.0.0.1/$port"
ask() {
  printf '%s' "$1" >&3 2>/dev/null || return 0
  timeout "${2:-1}" dd bs=4096 count=1 status=none <&3 2>/dev/null || true
}
reply=
for _ in $(seq 1 40); do
  reply=$(ask CRON 0.5)
  [ "$reply" = OK ] && break
done
expect "CRON from loopback is answered OK" test "$reply" = OK
worker=$(ps -o pid= --ppid "$supervisor" | tr -d ' ' | head -n1)
expect "the supervisor has a worker ($worker) running as $user" test -n "$worker" -a "$(stat -c %U "/proc/$worker")" = "$user"

# A due message with no gateway online: every CRON makes the worker log
# "<do cron>... message:TEXT" and "not find zorv". Each line carries the text
# the message had, so every line written can be found again after rotation.
lines=40
sql "insert into message (msg, crontime) values ('line-0', 1)"
write_lines() {
  for k in $(seq 1 "$lines"); do
    sql "update message set msg='line-$k'"
    [ "$(ask CRON 2)" = OK ] || { echo "CRON $k not answered"; return 1; }
    for _ in $(seq 1 200); do
      grep -qsF "message:line-$k " "$log" "$log.1" && continue 2
      sleep 0.02
    done
    echo "line-$k never logged"
    return 1
  done
}
write_lines >"$work/writer.log" 2>&1 &
writer=$!
for _ in $(seq 1 500); do
  written=$(grep -cs 'message:line-' "$log" || true)
  [ "${written:-0}" -ge $((lines / 2)) ] && break
  sleep 0.02
done
expect "the daemon writes its log $log" test -s "$log"
expect "the log is $user's, mode 640 (UMask $umask_)" test "$(owner_mode "$log")" = "$user:$group 640"
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/zorvcron >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log"; die "logrotate"; }
ok "logrotate rotated the log while the daemon writes"
writer_rc=0
wait "$writer" || writer_rc=$?
writer=
cat "$work/writer.log"
expect "every CRON was answered and its line logged" test "$writer_rc" = 0
expect "the rotated file holds lines" grep -q 'message:line-' "$log.1"
expect "the new file continues after the rotation" grep -q 'message:line-' "$log"
expect "the daemon made the new file: $user's, mode 640" test "$(owner_mode "$log")" = "$user:$group 640"
seen=$(cat "$log.1" "$log" | grep -o 'message:line-[0-9]* ' | tr -d ' ' | sed 's/message:line-//' | tr '\n' ' ')
expect "no line lost or repeated over the rotation, in order" test "$seen" = "$(seq -s ' ' 1 "$lines") "
expect "each pass also logged 'not find zorv'" \
  test "$(cat "$log.1" "$log" | grep -c '^not find zorv ')" = "$lines"

# --- Clean stop -----------------------------------------------------------------
kill -TERM "$supervisor"
for _ in $(seq 1 250); do
  alive "$supervisor" || alive "$worker" || break
  sleep 0.02
done
expect "SIGTERM to the pid file's pid ends the supervisor" gone "$supervisor"
expect "and its worker" gone "$worker"
expect "the pid file is removed" test ! -e "$pidfile"
left=
for pid in $(pgrep -u "$user" || true); do
  if alive "$pid"; then left+=" $pid"; fi
done
expect "no process of $user is left" test -z "$left"
supervisor= worker=
exec 3>&-

# --- Purge ----------------------------------------------------------------------
# An administrator's enable: purge must take its symlink away too.
systemctl enable zorvcron.service >/dev/null 2>&1 || true
if [ -L "$wants" ]; then ok "systemctl enable made $wants"; fi
dpkg --purge zorvcron >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg --purge"; }
ok "dpkg --purge"
expect "user zorvcron removed" no_user zorvcron
expect "group zorvcron removed" no_group zorvcron
for path in /var/lib/zorvcron /var/log/zorvcron /etc/zorvcron /etc/logrotate.d/zorvcron \
  /usr/sbin/zorvcron "$unit" /usr/lib/sysctl.d/60-zorvcron.conf "$wants" /etc/systemd/system/zorvcron.service; do
  expect "$path removed" test ! -e "$path" -a ! -L "$path"
done
expect "the test database is untouched" test "$(sql 'select count(*) from message' | tail -n1)" = 1
echo "package test: all checks passed"
