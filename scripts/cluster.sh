#!/usr/bin/env bash
# The larger set-up on one machine, all private and on loopback: three MariaDB Galera
# nodes (the hub's catalog and central databases), pure-ftpd on one FTP home with the
# per-site logins, and HUBS ztrephub processes (default 3), hub i on node i, all on
# that one catalog and FTP home. Not started by the tests; run by hand and by the
# cluster benchmark (bench/cluster_bench.sh).
#
#   cluster.sh start ROOT         everything; writes ROOT/cluster.env
#   cluster.sh stop ROOT          everything start started
#   cluster.sh kill-node ROOT N   SIGKILL node N (0-2)
#   cluster.sh start-node ROOT N  start node N again (it rejoins the others)
#   cluster.sh kill-hub ROOT N    SIGKILL hub N
#   cluster.sh start-hub ROOT N   serve hub N again
#   cluster.sh sql ROOT N ...     the mariadb client on node N (args passed on)
#
# Ports from ZT_CLUSTER_PORT_BASE (default 27000): node N: BASE+10N (SQL), +1 (group
# communication), +2 (incremental state transfer), +3 (full state transfer);
# FTP BASE+44, passive BASE+50..59; hub N: BASE+60+3N .. +2, its metrics BASE+70+N.
# The hubs speak TLS only (a throw-away CA in ROOT/tls) and take requests in the token
# form only, as by default. ZT_CLUSTER_HUBS (1-3), ZT_CLUSTER_HUB_INI_EXTRA (text
# appended to every hub's configuration), ZT_CLUSTER_BIN (folder of ztrephub, default
# build/ of this tree).
set -Eeuo pipefail
trap 'echo "cluster.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
top=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?usage: cluster.sh start|stop|kill-node|start-node|kill-hub|start-hub|sql ROOT [N]}
root=${2:?folder}
mkdir -p "$root"; root=$(cd "$root" && pwd)
envfile="$root/cluster.env"

node_dir() { echo "$root/node$1"; }
node_port() { echo $((base + 10 * $1 + $2)); }
node_sock() { echo "$(node_dir "$1")/mysql.sock"; }
node_sql() { local n=$1; shift; mariadb --no-defaults --socket="$(node_sock "$n")" -uroot "$@"; }
pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
stop_pidfile() {  # PIDFILE [SIGNAL]
  pid_alive "$1" || { rm -f "$1"; return 0; }
  local pid; pid=$(cat "$1")
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$1"
}

load_env() {
  [ -f "$envfile" ] || { echo "no cluster under $root (run start first)" >&2; exit 1; }
  # shellcheck disable=SC1090
  source "$envfile"
  base=$ZT_CLUSTER_PORT_BASE
}

# One node. The first of a new cluster bootstraps it; the others (and any node
# started again) join the running ones and take their state from a donor.
node_start() {  # N BOOTSTRAP(0|1)
  local n=$1 boot=$2 d; d=$(node_dir "$n")
  mkdir -p "$d/tmp"
  # The state transfer's rsync daemon runs as nobody: a joining node's data folder
  # (and every folder the server makes in it, UMASK_DIR below) is open to it.
  if [ "$n" != 0 ] || [ "$boot" = 0 ]; then
    # also a node started again, in case the others hand it a full transfer
    mkdir -p "$d/data"; chown -R nobody:nogroup "$d/data"; chmod 0777 "$d/data"
  fi
  if [ "$n" = 0 ] && [ ! -d "$d/data/mysql" ]; then
    rm -rf "$d/data"
    TMPDIR="$d/tmp" mariadb-install-db --no-defaults --user=root --datadir="$d/data" --tmpdir="$d/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1 ||
      { echo "node $n: mariadb-install-db failed; see $d/install.log" >&2; exit 1; }
  fi
  local peers="" i
  for i in 0 1 2; do peers+="${peers:+,}127.0.0.1:$(node_port "$i" 1)"; done
  local address="gcomm://$peers"
  [ "$boot" = 1 ] && address="gcomm://"
  # The SST script is handed the options through a file of its own: it reads them
  # back with my_print_defaults.
  cat > "$d/my.cnf" <<CNF
[mysqld]
datadir=$d/data
socket=$(node_sock "$n")
pid-file=$d/mysqld.pid
log-error=$d/error.log
tmpdir=$d/tmp
bind-address=127.0.0.1
port=$(node_port "$n" 0)
secure-file-priv=
local-infile=1
character-set-server=utf8
collation-server=utf8_general_ci
innodb-buffer-pool-size=64M
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
server_id=$((n + 1))
wsrep_on=ON
wsrep_provider=/usr/lib/galera/libgalera_smm.so
wsrep_cluster_name=ztrephub
wsrep_cluster_address=$address
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:$(node_port "$n" 1)
wsrep_provider_options=gmcast.listen_addr=tcp://127.0.0.1:$(node_port "$n" 1);ist.recv_addr=127.0.0.1:$(node_port "$n" 2);gcache.size=256M
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$(node_port "$n" 3)
CNF
  # A node that was killed must not bootstrap a second cluster of its own.
  [ "$boot" = 1 ] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$d/data/grastate.dat" 2>/dev/null || true
  # A node killed before (its state "seqno: -1") finds the position its data reached
  # and asks the others for the writes it missed since (an incremental transfer).
  local position=()
  if [ "$boot" = 0 ] && grep -q '^seqno: *-1' "$d/data/grastate.dat" 2>/dev/null; then
    TMPDIR="$d/tmp" mariadbd --defaults-file="$d/my.cnf" --user=root --wsrep-recover \
      --log-error="$d/recover.log" >/dev/null 2>&1 || true
    local pos; pos=$(sed -n 's/.*WSREP: Recovered position: *//p' "$d/recover.log" | tail -1)
    [ -n "$pos" ] && position=(--wsrep-start-position="$pos")
  fi
  UMASK_DIR=0777 TMPDIR="$d/tmp" mariadbd --defaults-file="$d/my.cnf" --user=root "${position[@]}" >/dev/null 2>&1 &
  echo $! > "$d/mariadbd.pid"
  local t
  for t in $(seq 1 1200); do
    if [ "$(node_sql "$n" -N -B -e "SHOW STATUS LIKE 'wsrep_ready'" 2>/dev/null | cut -f2)" = ON ]; then
      return 0
    fi
    pid_alive "$d/mariadbd.pid" || break
    sleep 0.1
  done
  echo "node $n did not join the cluster; its log ($d/error.log) ends:" >&2
  tail -20 "$d/error.log" >&2 || true
  exit 1
}

hub_ini() {  # N
  local n=$1 h="$root/hub$1" ports=""
  ports="$((base + 60 + 3 * n)) $((base + 61 + 3 * n)) $((base + 62 + 3 * n))"
  mkdir -p "$h"
  (umask 077; cat > "$h/hub.ini" <<HUB
[server]
listen_address=127.0.0.1
ports=$ports
ready_file=$h/hub.ready
ftp_home=$root/ftp-sites
[data]
data_dir=$root/hub-data
[ftp]
layout=per_site
uid=$(id -u nobody)
gid=$(getent group nogroup | cut -d: -f3)
[catalog]
host=127.0.0.1
port=$(node_port "$n" 0)
user=oper
password=$dbpass
database=ztrephub
[central]
user=ztrephub_n$n
scratch_prefix=ztrephub_scratch_n${n}_
[passwords]
opslimit=1
memlimit_kib=64
[metrics]
listen=127.0.0.1:$((base + 70 + n))
[limits]
max_connections=256
max_connections_per_address=256
busy_threshold=128
database_ids_per_minute=1000
[tls]
certificate_file=$root/tls/server.pem
key_file=$root/tls/server.key
${ZT_CLUSTER_HUB_INI_EXTRA-}
HUB
  )
}

hub_start() {  # N
  local n=$1 h="$root/hub$1"
  rm -f "$h/hub.ready"
  "$bin/ztrephub" --config "$h/hub.ini" serve </dev/null >/dev/null 2>>"$h/hub.log" &
  echo $! > "$h/hub.pid"
  for _ in $(seq 1 300); do [ -s "$h/hub.ready" ] && return 0; sleep 0.1; done
  echo "hub $n did not start; see $h/hub.log" >&2; exit 1
}

case "$cmd" in
start)
  base=${ZT_CLUSTER_PORT_BASE:-27000}
  bin=${ZT_CLUSTER_BIN:-$top/build}
  hubs=${ZT_CLUSTER_HUBS:-3}
  case "$hubs" in 1|2|3) ;; *) echo "ZT_CLUSTER_HUBS must be 1, 2 or 3" >&2; exit 2 ;; esac
  [ -x "$bin/ztrephub" ] || { echo "$bin/ztrephub is missing: build first" >&2; exit 1; }
  [ -f "$envfile" ] && { echo "$root is in use: run 'cluster.sh stop $root' first" >&2; exit 1; }
  dbpass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  echo "starting 3 Galera nodes (SQL ports $(node_port 0 0) $(node_port 1 0) $(node_port 2 0)) ..."
  node_start 0 1
  node_sql 0 <<SQL
CREATE USER IF NOT EXISTS 'oper'@'localhost' IDENTIFIED BY '$dbpass';
CREATE USER IF NOT EXISTS 'oper'@'127.0.0.1' IDENTIFIED BY '$dbpass';
GRANT ALL ON *.* TO 'oper'@'localhost' WITH GRANT OPTION;
GRANT ALL ON *.* TO 'oper'@'127.0.0.1' WITH GRANT OPTION;
SQL
  node_start 1 0
  node_start 2 0
  echo "cluster size: $(node_sql 0 -N -B -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2)"
  bash "$top/scripts/lib/certs.sh" "$root/tls" "IP:127.0.0.1,DNS:localhost"
  ZT_FTP_TLS_CERT="$root/tls/server.pem" ZT_FTP_TLS_KEY="$root/tls/server.key" \
    bash "$top/scripts/services.d/ftp.sh" start "$root" "$base"
  rm -f "$root/env.sh"   # the shared FTP account's variables: not used here
  for n in $(seq 0 $((hubs - 1))); do hub_ini "$n"; done
  # pure-ftpd asks hub 0's configuration about the per-site logins (any hub would do:
  # they share the catalog)
  printf '%s\n%s\n' "$bin/ztrephub" "$root/hub0/hub.ini" > "$root/ftp/auth-hub"
  "$bin/ztrephub" --config "$root/hub0/hub.ini" init >/dev/null
  for n in $(seq 0 $((hubs - 1))); do hub_start "$n"; done
  umask 077
  {
    echo "export ZT_CLUSTER_ROOT='$root'"
    echo "export ZT_CLUSTER_PORT_BASE='$base'"
    echo "export ZT_CLUSTER_BIN='$bin'"
    echo "export ZT_CLUSTER_HUBS='$hubs'"
    echo "export ZT_CLUSTER_DB_PASSWORD='$dbpass'"
    echo "export ZT_CLUSTER_FTP_PORT='$((base + 44))'"
    echo "export ZT_CLUSTER_TLS_CA='$root/tls/ca.pem'"
    hp=""; mp=""
    for n in $(seq 0 $((hubs - 1))); do
      hp+="${hp:+,}$((base + 60 + 3 * n)) $((base + 61 + 3 * n)) $((base + 62 + 3 * n))"
      mp+="${mp:+ }$((base + 70 + n))"
    done
    echo "export ZT_CLUSTER_HUB_PORTS='$hp'"        # hubs separated by commas
    echo "export ZT_CLUSTER_METRICS_PORTS='$mp'"
    echo "export ZT_CLUSTER_HUB_CONFIG='$root/hub0/hub.ini'"
  } > "$envfile"
  umask 022
  echo "cluster up: $hubs hub(s) on ports ${hp//,/ | }; environment in $envfile"
  ;;
stop)
  [ -f "$envfile" ] && load_env
  for n in 0 1 2; do stop_pidfile "$root/hub$n/hub.pid"; done
  bash "$top/scripts/services.d/ftp.sh" stop "$root" 0 >/dev/null 2>&1 || true
  for n in 2 1 0; do stop_pidfile "$(node_dir "$n")/mariadbd.pid"; done
  rm -f "$envfile"
  ;;
kill-node)
  load_env; n=${3:?node}
  stop_pidfile "$(node_dir "$n")/mariadbd.pid" KILL
  ;;
start-node)
  load_env; n=${3:?node}
  pid_alive "$(node_dir "$n")/mariadbd.pid" || node_start "$n" 0
  ;;
kill-hub)
  load_env; n=${3:?hub}
  stop_pidfile "$root/hub$n/hub.pid" KILL
  ;;
start-hub)
  load_env; n=${3:?hub}; bin=$ZT_CLUSTER_BIN
  pid_alive "$root/hub$n/hub.pid" || hub_start "$n"
  ;;
sql)
  load_env; n=${3:?node}; shift 3
  node_sql "$n" "$@"
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
