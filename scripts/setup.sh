#!/usr/bin/env bash
# Installs what building, testing and running the daemon need (Debian, as root).
set -euo pipefail
# prometheus: its promtool checks the daemon's metrics text in the tests.
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          mariadb-server mariadb-client libmariadb-dev php-cli clang libclang-rt-14-dev
          galera-4 rsync dpkg-dev lintian systemd logrotate iproute2 prometheus procps)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
