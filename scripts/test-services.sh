#!/usr/bin/env bash
# Starts or stops the servers the tests talk to, all private and on loopback, and
# writes their addresses to $ZT_TEST_ROOT/env.sh for the tests to source.
#   scripts/test-services.sh start ROOT    |    scripts/test-services.sh stop ROOT
# Ports come from ZT_TEST_PORT_BASE (default 24000) so that several trees can run
# their tests side by side with different bases.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start|stop}; root=${2:?folder}
mkdir -p "$root"; root=$(cd "$root" && pwd)
base=${ZT_TEST_PORT_BASE:-24000}
dbport=$((base + 6))
dbpass=${ZT_TEST_DB_PASSWORD:-test-oper-pw}

case "$cmd" in
start)
  "$here/mariadb.sh" start "$root/mariadb" "$dbport" "$dbpass" >/dev/null
  {
    echo "export ZT_TEST_ROOT='$root'"
    echo "export ZT_TEST_PORT_BASE='$base'"
    echo "export ZT_TEST_DB_PORT='$dbport'"
    echo "export ZT_TEST_DB_SOCKET='$root/mariadb/mysql.sock'"
    echo "export ZT_TEST_DB_DIR='$root/mariadb'"
    echo "export ZT_TEST_DB_PASSWORD='$dbpass'"
  } > "$root/env.sh"
  # A throw-away CA and the servers' certificate (loopback names); the CA's key stays
  # for tests that issue certificates of their own (expired, another name).
  bash "$here/lib/certs.sh" "$root/tls" "IP:127.0.0.1,IP:::1,DNS:localhost"
  {
    echo "export ZT_TEST_TLS_CA='$root/tls/ca.pem'"
    echo "export ZT_TEST_TLS_CA_KEY='$root/tls/ca.key'"
    echo "export ZT_TEST_TLS_CERT='$root/tls/server.pem'"
    echo "export ZT_TEST_TLS_KEY='$root/tls/server.key'"
  } >> "$root/env.sh"
  # Further services append their own lines to env.sh in the scripts below. The FTP
  # server takes TLS and plain logins, so that tests and benchmarks can compare both.
  for s in "$here"/services.d/*.sh; do
    [ -e "$s" ] && ZT_FTP_TLS_CERT="$root/tls/server.pem" ZT_FTP_TLS_KEY="$root/tls/server.key" ZT_FTP_TLS_ONLY=0 \
      bash "$s" start "$root" "$base"
  done
  echo "test services running under $root"
  ;;
stop)
  for s in "$here"/services.d/*.sh; do
    [ -e "$s" ] && bash "$s" stop "$root" "$base" || true
  done
  "$here/mariadb.sh" stop "$root/mariadb" || true
  ;;
esac
