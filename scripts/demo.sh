#!/usr/bin/env bash
# Installs, builds and runs the client on an embedded default: a private MariaDB on
# loopback with a small sample business database, the deployment file pointing at it.
# Stop the client with its "Zatvori" button, or Ctrl+C when it runs without a display.
# ZT_DEMO_SECONDS=N ends the client after N seconds (for unattended runs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh

root="$top/build/demo-env"
dbport=${ZT_DEMO_DB_PORT:-33306}
dbpass=demo-oper-pw
bash scripts/mariadb.sh start "$root/mariadb" "$dbport" "$dbpass"
cleanup() { bash "$top/scripts/mariadb.sh" stop "$root/mariadb" >/dev/null 2>&1 || true; }
trap cleanup EXIT
mariadb --no-defaults --socket="$root/mariadb/mysql.sock" -uroot < scripts/sample-business.sql

# Deployment values and the local settings beside the executable.
cat > build/ztreplication.conf <<CONF
[build]
server_address=127.0.0.1
db_password=$dbpass
vendor_url=www.tarvonik.example
ansi_codepage=windows-1250
CONF
if [ ! -f build/settings.ini ]; then
  printf '[osnovno]\r\nmyport=%s\r\n' "$dbport" > build/settings.ini
fi

echo "client starting; sample database opp0012026 on 127.0.0.1:$dbport"
if [ -n "${ZT_DEMO_SECONDS-}" ]; then
  timeout --signal=TERM "$ZT_DEMO_SECONDS" build/ztreplication || true
else
  build/ztreplication
fi
