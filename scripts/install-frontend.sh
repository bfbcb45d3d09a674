#!/usr/bin/env bash
# Puts the front end's scripts send_mail.php and dopost.php into DIR, the
# directory the daemon is started from (it runs them from there with php).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
src="$(cd "$(dirname "$0")/../frontend" && pwd)"
mkdir -p "$1"
install -m 0644 "$src/send_mail.php" "$src/dopost.php" "$1/"
echo "install-frontend: send_mail.php and dopost.php in $1"
