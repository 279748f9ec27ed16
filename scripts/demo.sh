#!/usr/bin/env bash
# Installs, builds and runs the client on an embedded default: a private MariaDB on
# loopback with a small sample business database, the reference hub with demo accounts,
# and the deployment file pointing at both.
# Stop the client with its "Zatvori" button, or Ctrl+C when it runs without a display.
# ZT_DEMO_SECONDS=N ends the client after N seconds (for unattended runs).
# Addresses and ports (defaults in brackets):
#   ZT_DEMO_HUB_ADDRESS   the hub's address, also written as the client's server [127.0.0.1]
#   ZT_DEMO_HUB_PORTS     the three command ports, "Server 1".."Server 3" [2432 2433 2434]
#   ZT_DEMO_DB_PORT       the private MariaDB [33306]
#   ZT_DEMO_PORT_BASE     when set, the database gets BASE and the hub BASE+1..BASE+3
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh

root="$top/build/demo-env"
if [ -n "${ZT_DEMO_PORT_BASE-}" ]; then
  b=$ZT_DEMO_PORT_BASE
  dbport=${ZT_DEMO_DB_PORT:-$b}
  hubports=${ZT_DEMO_HUB_PORTS:-"$((b + 1)) $((b + 2)) $((b + 3))"}
else
  dbport=${ZT_DEMO_DB_PORT:-33306}
  hubports=${ZT_DEMO_HUB_PORTS:-"2432 2433 2434"}
fi
hubaddr=${ZT_DEMO_HUB_ADDRESS:-127.0.0.1}
read -r -a hubport_list <<<"$hubports"
[ ${#hubport_list[@]} -eq 3 ] || { echo "ZT_DEMO_HUB_PORTS needs three ports" >&2; exit 2; }
dbpass=demo-oper-pw
bash scripts/mariadb.sh start "$root/mariadb" "$dbport" "$dbpass"
hubpid=""
cleanup() {
  [ -n "$hubpid" ] && kill "$hubpid" 2>/dev/null && wait "$hubpid" 2>/dev/null
  bash "$top/scripts/services.d/ftp.sh" stop "$root" 0 >/dev/null 2>&1 || true
  bash "$top/scripts/mariadb.sh" stop "$root/mariadb" >/dev/null 2>&1 || true
}
trap cleanup EXIT
mariadb --no-defaults --socket="$root/mariadb/mysql.sock" -uroot < scripts/sample-business.sql

# The reference hub on the three command ports of loopback, with demo accounts.
umask 077
cat > "$root/hub.ini" <<HUB
[server]
listen_address=$hubaddr
ports=$hubports
ready_file=$root/hub.ready
ftp_home=$root/ftp-home
[catalog]
host=127.0.0.1
port=$dbport
user=oper
password=$dbpass
database=ztrephub_demo
HUB
umask 022
# The FTP side: a private pure-ftpd on the standard port of loopback, serving the
# hub's ftp_home to one virtual user.
ftpport=${ZT_DEMO_FTP_PORT:-21}
ftppass=demo-ftp-pw
ZT_FTP_PORT=$ftpport ZT_FTP_PASSIVE=${ZT_DEMO_FTP_PASSIVE:-30000:30009} ZT_TEST_FTP_PASSWORD=$ftppass \
  bash scripts/services.d/ftp.sh start "$root" 0
hub=(build/ztrephub --config "$root/hub.ini")
echo demo-rep-pw | "${hub[@]}" add-replication-account 1001 - >/dev/null
echo demo-dovozo-pw | "${hub[@]}" add-dovozo-account 501 - >/dev/null
for id in 1 2 3 4 5; do "${hub[@]}" allow-database 501 "$id" --dovozo-database opp0012026 >/dev/null; done
rm -f "$root/hub.ready"
"${hub[@]}" serve 2>"$root/hub.log" &
hubpid=$!
for _ in $(seq 1 100); do [ -s "$root/hub.ready" ] && break; sleep 0.1; done
[ -s "$root/hub.ready" ] || { echo "the hub did not start; see $root/hub.log" >&2; exit 1; }
echo "reference hub on $hubaddr, ports $hubports (log: $root/hub.log)"
echo "demo accounts: Replication ID 1001 / demo-rep-pw, DOVozo ID 501 / demo-dovozo-pw (DOVozo database opp0012026)"
echo "FTP: 127.0.0.1:$ftpport, user zt-ftptest, home $root/ftp-home"

# Deployment values and the local settings beside the executable.
cat > build/ztreplication.conf <<CONF
[build]
server_address=$hubaddr
server_ports=$hubports
ftp_user=zt-ftptest
ftp_password=$ftppass
db_password=$dbpass
vendor_url=www.tarvonik.example
ansi_codepage=windows-1250
CONF
# settings.ini keeps what the user set; only the database port follows this run.
if [ ! -f build/settings.ini ]; then
  printf '[osnovno]\r\nmyport=%s\r\n' "$dbport" > build/settings.ini
else
  awk -v port="$dbport" '
    { cr = sub(/\r$/, ""); line = $0 }
    /^[ \t]*\[/ { if (insec && !done) { printf "myport=%s\r\n", port; done = 1 }
                   insec = (tolower(line) ~ /^[ \t]*\[osnovno\]/) }
    insec && tolower(line) ~ /^[ \t]*myport[ \t]*=/ { line = "myport=" port; done = 1 }
    { printf "%s%s\n", line, (cr ? "\r" : "") }
    END { if (!insec && !done) printf "[osnovno]\r\n"; if (!done) printf "myport=%s\r\n", port }
  ' build/settings.ini > build/settings.ini.new && mv build/settings.ini.new build/settings.ini
fi

echo "client starting; sample database opp0012026 on 127.0.0.1:$dbport"
if [ -n "${ZT_DEMO_SECONDS-}" ]; then
  timeout --signal=TERM "$ZT_DEMO_SECONDS" build/ztreplication || true
else
  build/ztreplication
fi
