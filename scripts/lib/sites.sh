#!/usr/bin/env bash
# Two replicating sites on one machine, all private and on loopback: the reference hub
# with its own MariaDB and pure-ftpd, and sites A and B, each with its own MariaDB
# holding the sample business database, its own copy of the client (conf and
# settings.ini beside it, own wake-up port) and its own HOME. Both sites are logged in
# and started through the client's command line, every table both ways. With
# ZT_SITES_THIRD=1 at `up`, a third site C of the same DOVozo account joins them.
#
#   sites.sh up ROOT              start everything, write ROOT/sites.env
#   sites.sh down ROOT            stop everything `up` and `run` started under ROOT
#   sites.sh run ROOT A|B         run the site's client as the normal program, in the
#                                 background (headless unless ZT_SITES_SHOW names it)
#   sites.sh halt ROOT A|B        end that running client
#   sites.sh sync ROOT A|B        one cycle, waited for: a "dosyncnow" line to the
#                                 running client, or `ztreplication sync` when none runs
#   sites.sh sql ROOT A|B|hub     the mariadb client on that server (args passed on)
#   sites.sh checksum ROOT        CHECKSUM TABLE of every table both sites send and
#                                 receive under their started rules; exit 0 when they
#                                 agree (the other tables with rules are listed as
#                                 "left out")
#   sites.sh checksum-all ROOT [TABLE...]
#                                 rows and a sum of their values at every site (C too)
#                                 and in the hub's central copy, for the tables named
#                                 (default: every replicated one); exit 0 when equal
#   sites.sh status ROOT A|B      the client's `status` table
#   sites.sh cli ROOT A|B ARGS    any command line of the site's client (stdin passed on)
#   sites.sh restart-hub ROOT     end the hub (if it still runs) and serve again
#   sites.sh halt-hub ROOT        end the hub (restart-hub serves again)
#   sites.sh restart-db ROOT A|B|C|hub
#                                 kill that MariaDB server with SIGKILL (by the PID it
#                                 wrote), as a crash would, and start it again on its port
#
# ROOT/sites.env (mode 0600, sourced by tests and scripts) exports ZT_SITES_* variables:
# see write_env below.
# Ports come from ZT_SITES_PORT_BASE (default 26000): BASE .. BASE+39 (site C: BASE+25, +26). ZT_SITES_HUB_ADDRESS
# (a loopback address), ZT_SITES_HUB_PORTS, ZT_SITES_FTP_PORT and ZT_SITES_FTP_PASSIVE=LO:HI
# may move the hub's and pure-ftpd's. ZT_SITES_EXTRA_SQL names a file run in the sample
# database at both sites before they start (tables of a test). ZT_SITES_BIN is the folder
# with ztreplication and ztrephub (default build/ of this tree). ZT_SITES_A_MARIADB_ARGS
# and ZT_SITES_B_MARIADB_ARGS (ZT_SITES_C_MARIADB_ARGS) are more server options for that
# site's MariaDB (e.g. a binary log). ZT_SITES_HUB_INI_EXTRA is text appended to the
# hub's configuration (e.g. [conflict_rules]). ZT_SITES_HUB_WAKE names the sites (e.g.
# "B") the hub wakes on their wake-up ports once it has published an archive for them
# (its [wake] group). The command channel and FTP run over TLS
# with a throw-away CA made by `up` (ROOT/tls); ZT_SITES_TLS=off runs both plain.
# Each site logs in to FTP with its own replication ID and password and sees only its
# own folder, and sends its requests in the token form; ZT_SITES_FTP_LOGIN=shared gives
# every site the shared FTP account and home instead, ZT_SITES_REQUEST_AUTH=address the
# original request lines (the hub then serves them after account checks from the same
# address): the layout of the original deployment.
set -Eeuo pipefail
trap 'echo "sites.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
top=$(cd "$(dirname "$0")/../.." && pwd)
cmd=${1:?usage: sites.sh up|down|run|halt|restart-hub|halt-hub|restart-db|sync|sql|checksum|checksum-all|status|cli ROOT [A|B|C]}
root=${2:?folder}
mkdir -p "$root"; root=$(cd "$root" && pwd)
envfile="$root/sites.env"
dbname=opp0012026

site_dir() { case "$1" in A|a) echo "$root/A" ;; B|b) echo "$root/B" ;; C|c) echo "$root/C" ;; hub) echo "$root/hub" ;;
  *) echo "site must be A, B, C or hub" >&2; exit 2 ;; esac; }
site_offset() { case "$1" in A) echo 20 ;; B) echo 30 ;; C) echo 25 ;; esac; }
site_rid() { case "$1" in A) echo 1001 ;; B) echo 1002 ;; C) echo 1003 ;; esac; }
# The sites of this ROOT: A and B, and C when it was brought up.
site_list() { if [ -d "$root/C" ]; then echo A B C; else echo A B; fi; }
sock_of() { echo "$(site_dir "$1")/mariadb/mysql.sock"; }
sql_at() { local s=$1; shift; mariadb --no-defaults --socket="$(sock_of "$s")" -uroot "$@"; }

# The client of a site with its own HOME, runtime and config folders, no display
# unless asked for.
client_env() {
  local d; d=$(site_dir "$1")
  local e=()
  case " ${ZT_SITES_SHOW-} " in
    *" ${1^^} "*) [ -n "${DISPLAY-}${WAYLAND_DISPLAY-}" ] || e+=(QT_QPA_PLATFORM=offscreen) ;;
    *) e=(-u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen) ;;
  esac
  e+=(HOME="$d/home" XDG_RUNTIME_DIR="$d/run" XDG_CONFIG_HOME="$d/home/.config"
      XDG_STATE_HOME="$d/home/.local/state")
  printf '%s\n' "${e[@]}"
}
client_cli() {  # SITE ARGS...: one command-line run, stdin passed on
  local s=$1; shift
  local -a e; mapfile -t e < <(client_env "$s")
  env "${e[@]}" "$(site_dir "$s")/bin/ztreplication" "$@"
}
pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
stop_pidfile() {
  local f=$1
  if pid_alive "$f"; then
    local pid; pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

load_env() {
  [ -f "$envfile" ] || { echo "no $envfile: run 'sites.sh up $root' first" >&2; exit 1; }
  # shellcheck disable=SC1090
  source "$envfile"
}

write_env() {
  umask 077
  {
    echo "export ZT_SITES_ROOT='$root'"
    echo "export ZT_SITES_BIN='$bin'"
    echo "export ZT_SITES_PORT_BASE='$base'"
    echo "export ZT_SITES_DATABASE='$dbname'"
    echo "export ZT_SITES_DB_PASSWORD='$dbpass'"
    echo "export ZT_SITES_HUB_ADDRESS='$hubaddr'"
    echo "export ZT_SITES_HUB_PORTS='$hubports'"
    echo "export ZT_SITES_HUB_CONFIG='$root/hub/hub.ini'"
    echo "export ZT_SITES_HUB_LOG='$root/hub/hub.log'"
    echo "export ZT_SITES_HUB_DB_PORT='$base'"
    echo "export ZT_SITES_HUB_DB_SOCKET='$(sock_of hub)'"
    echo "export ZT_SITES_FTP_PORT='$ftpport'"
    echo "export ZT_SITES_FTP_HOME='$ftphome'"
    echo "export ZT_SITES_FTP_LOGIN='$ftplogin'"
    echo "export ZT_SITES_REQUEST_AUTH='$requestauth'"
    echo "export ZT_SITES_DOVOZO_ID='501'"
    echo "export ZT_SITES_REPLICATION_PASSWORD='$reppass'"
    echo "export ZT_SITES_DOVOZO_PASSWORD='$dovozopass'"
    echo "export ZT_SITES_TLS='$tls'"
    echo "export ZT_SITES_TLS_CA='$([ "$tls" = on ] && echo "$root/tls/ca.pem")'"
    echo "export ZT_SITES_SITES='${sites_up[*]}'"
    echo "export ZT_SITES_HUB_WAKE='${ZT_SITES_HUB_WAKE-}'"
    for s in "${sites_up[@]}"; do
      local off; off=$(site_offset $s)
      echo "export ZT_SITES_${s}_DB_PORT='$((base + off))'"
      echo "export ZT_SITES_${s}_DB_SOCKET='$(sock_of $s)'"
      echo "export ZT_SITES_${s}_DIR='$(site_dir $s)/bin'"
      echo "export ZT_SITES_${s}_HOME='$(site_dir $s)/home'"
      echo "export ZT_SITES_${s}_WAKEUP_PORT='$((base + off + 1))'"
      echo "export ZT_SITES_${s}_REPLICATION_ID='$(site_rid $s)'"
      echo "export ZT_SITES_${s}_DATABASE_ID='${dbid[$s]-}'"
    done
  } > "$envfile"
  umask 022
}

# Tables of the sample database with a rule under the rule key the site was
# started with (its DOVozo ID in tbl_clients, its account and database id in
# tbl_basic): "table<TAB>sends<TAB>receives" (1 ticked, 0 not). Rules kept under
# other keys (the login's, with an empty DOVozo ID) say nothing about what runs.
started_rules() {  # SITE
  sql_at "$1" -N -B -e "select t.mytable, max(t.sendrcv=1 and t.dotable=1), max(t.sendrcv=2 and t.dotable=1)
    from ztreplication.tbl_tables t
    join ztreplication.tbl_clients c on c.mydatabase=t.mydatabase and c.ztliveid=t.ztliveid
    join ztreplication.tbl_basic b on b.replicationid=t.replicationid and b.databaseid=t.databaseid
    where t.mydatabase='$dbname' group by t.mytable order by t.mytable"
}
# Tables both sites send and receive under their started rules: only these must
# agree. The rest of the tables with rules, one per line, go to `left_file`.
compared_tables() {  # LEFT_FILE
  local a b
  a=$(started_rules A | awk -F'\t' '$2 == 1 && $3 == 1 { print $1 }' | sort)
  b=$(started_rules B | awk -F'\t' '$2 == 1 && $3 == 1 { print $1 }' | sort)
  comm -12 <(printf '%s\n' "$a") <(printf '%s\n' "$b") | sed '/^$/d'
  comm -23 <({ started_rules A; started_rules B; } | cut -f1 | sort -u) \
    <(comm -12 <(printf '%s\n' "$a") <(printf '%s\n' "$b")) | sed '/^$/d' > "$1"
}

serve_hub() {  # the hub in the background, waited for until it is ready
  rm -f "$root/hub/hub.ready"
  "${hub[@]}" serve </dev/null 2>>"$root/hub/hub.log" >/dev/null &
  echo $! > "$root/hub/hub.pid"
  for _ in $(seq 1 100); do [ -s "$root/hub/hub.ready" ] && break; sleep 0.1; done
  [ -s "$root/hub/hub.ready" ] || { echo "the hub did not start; see $root/hub/hub.log" >&2; exit 1; }
}

site_up() {  # SITE OFFSET REPLICATION_ID
  local s=$1 off=$2 rid=$3 d; d=$(site_dir "$s")
  local dbport=$((base + off)) wport=$((base + off + 1))
  echo "starting site $s: its MariaDB (port $dbport) with the sample database, login and Start through the command line ..."
  local args_var="ZT_SITES_${s}_MARIADB_ARGS"
  ZT_MARIADB_EXTRA_ARGS=${!args_var-} bash "$top/scripts/mariadb.sh" start "$d/mariadb" "$dbport" "$dbpass" >/dev/null
  sql_at "$s" < "$top/scripts/sample-business.sql"
  [ -z "${ZT_SITES_EXTRA_SQL-}" ] || sql_at "$s" "$dbname" < "$ZT_SITES_EXTRA_SQL"
  mkdir -p "$d/bin" "$d/home/.config" "$d/run"; chmod 0700 "$d/home" "$d/run"
  cp -f "$bin/ztreplication" "$d/bin/ztreplication"
  umask 077
  local ftpaccount="ftp_login=site" reqauth=""
  [ "$ftplogin" = shared ] && ftpaccount=$(printf 'ftp_login=shared\nftp_user=zt-ftptest\nftp_password=%s' "$ftppass")
  [ "$requestauth" = token ] && reqauth="request_auth=token"
  cat > "$d/bin/ztreplication.conf" <<CONF
[build]
server_address=$hubaddr
server_ports=$hubports
ftp_port=$ftpport
$ftpaccount
$reqauth
db_password=$dbpass
wakeup_address=127.0.0.1
wakeup_port=$wport
upload_pause_ms=0
vendor_url=www.tarvonik.example
ansi_codepage=windows-1250
$(if [ "$tls" = on ]; then echo "tls_ca_file=$root/tls/ca.pem"; else printf 'tls=off\nftp_tls=off'; fi)
CONF
  umask 022
  printf '[osnovno]\r\nmyport=%s\r\n' "$dbport" > "$d/bin/settings.ini"
  printf '%s\n' "$reppass" | client_cli "$s" login --replication-id "$rid" >"$d/login.log" 2>&1 ||
    { echo "site $s: login failed; see $d/login.log" >&2; tail -5 "$d/login.log" >&2; return 1; }
  dbid[$s]=$(sql_at "$s" -N -B -e "select databaseid from ztreplication.tbl_basic limit 1")
  "${hub[@]}" allow-database 501 "${dbid[$s]}" --dovozo-database "$dbname" >/dev/null
  printf '%s\n' "$dovozopass" |
    client_cli "$s" start "$dbname" --dovozo-id 501 --dovozo-database "$dbname" >"$d/start.log" 2>&1 ||
    { echo "site $s: start failed; see $d/start.log" >&2; tail -5 "$d/start.log" >&2; return 1; }
  echo "site $s: database id ${dbid[$s]}, MariaDB port $dbport, wake-up port $wport"
}

case "$cmd" in
up)
  base=${ZT_SITES_PORT_BASE:-26000}
  bin=${ZT_SITES_BIN:-$top/build}
  hubports=${ZT_SITES_HUB_PORTS:-"$((base + 1)) $((base + 2)) $((base + 3))"}
  ftpport=${ZT_SITES_FTP_PORT:-$((base + 4))}
  hubaddr=${ZT_SITES_HUB_ADDRESS:-127.0.0.1}
  ftplogin=${ZT_SITES_FTP_LOGIN:-site}
  requestauth=${ZT_SITES_REQUEST_AUTH:-token}
  case "$ftplogin" in site|shared) ;; *) echo "ZT_SITES_FTP_LOGIN must be site or shared" >&2; exit 2 ;; esac
  case "$requestauth" in token|address) ;; *) echo "ZT_SITES_REQUEST_AUTH must be token or address" >&2; exit 2 ;; esac
  # per-site logins: every site's own folder under ftp-sites (made by ftp.sh)
  ftphome=$root/hub/ftp-sites
  [ "$ftplogin" = shared ] && ftphome=$root/hub/ftp-home
  case "$hubaddr" in 127.*) ;; *) echo "ZT_SITES_HUB_ADDRESS must be a loopback address" >&2; exit 2 ;; esac
  for f in ztreplication ztrephub; do
    [ -x "$bin/$f" ] || { echo "$bin/$f is missing: build first" >&2; exit 1; }
  done
  if [ -f "$envfile" ]; then
    echo "$root is in use: run 'sites.sh down $root' first" >&2; exit 1
  fi
  tls=${ZT_SITES_TLS:-on}
  case "$tls" in on|off) ;; *) echo "ZT_SITES_TLS must be on or off" >&2; exit 2 ;; esac
  rnd() { head -c 12 /dev/urandom | base64 | tr -d '/+='; }
  dbpass=$(rnd); ftppass=$(rnd); reppass=$(rnd); dovozopass=$(rnd)
  declare -A dbid=()
  sites_up=(A B)
  [ "${ZT_SITES_THIRD-}" = 1 ] && sites_up+=(C)
  mkdir -p "$root/hub"
  write_env
  # The hub: its catalog MariaDB, pure-ftpd on its FTP home, accounts, then serve.
  echo "starting the hub: its MariaDB (port $base), pure-ftpd (port $ftpport), ztrephub ($hubports) ..."
  bash "$top/scripts/mariadb.sh" start "$root/hub/mariadb" "$base" "$dbpass" >/dev/null
  ftp_tls=()
  if [ "$tls" = on ]; then
    bash "$top/scripts/lib/certs.sh" "$root/tls" "IP:$hubaddr,DNS:localhost"
    ftp_tls=(ZT_FTP_TLS_CERT="$root/tls/server.pem" ZT_FTP_TLS_KEY="$root/tls/server.key")
  fi
  env "${ftp_tls[@]}" ZT_FTP_ADDRESS=$hubaddr ZT_FTP_PORT=$ftpport ZT_FTP_PASSIVE=${ZT_SITES_FTP_PASSIVE:-$((base + 10)):$((base + 19))} ZT_TEST_FTP_PASSWORD=$ftppass \
    bash "$top/scripts/services.d/ftp.sh" start "$root/hub" 0
  rm -f "$root/hub/env.sh"   # the test servers' variables, FTP password included: not used here
  umask 077
  layout=per_site; window=off
  [ "$ftplogin" = shared ] && layout=shared
  [ "$requestauth" = address ] && window=on
  cat > "$root/hub/hub.ini" <<HUB
[server]
listen_address=$hubaddr
ports=$hubports
ready_file=$root/hub/hub.ready
ftp_home=$ftphome
[ftp]
layout=$layout
uid=$(id -u nobody)
gid=$(getent group nogroup | cut -d: -f3)
[auth]
address_window=$window
[catalog]
host=127.0.0.1
port=$base
user=oper
password=$dbpass
database=ztrephub
[passwords]
opslimit=1
memlimit_kib=64
[tls]
$(if [ "$tls" = on ]; then printf 'certificate_file=%s\nkey_file=%s' "$root/tls/server.pem" "$root/tls/server.key"; else echo "mode=off"; fi)
${ZT_SITES_HUB_INI_EXTRA-}
HUB
  umask 022
  hub=("$bin/ztrephub" --config "$root/hub/hub.ini")
  # the FTP server asks this hub about every login but the shared account's
  printf '%s\n%s\n' "$bin/ztrephub" "$root/hub/hub.ini" > "$root/hub/ftp/auth-hub"
  printf '%s\n' "$reppass" | "${hub[@]}" add-replication-account 1001 - >/dev/null
  printf '%s\n' "$reppass" | "${hub[@]}" add-replication-account 1002 - >/dev/null
  [ ${#sites_up[@]} -lt 3 ] || printf '%s\n' "$reppass" | "${hub[@]}" add-replication-account 1003 - >/dev/null
  printf '%s\n' "$dovozopass" | "${hub[@]}" add-dovozo-account 501 - >/dev/null
  serve_hub
  echo "hub: $hubaddr ports $hubports, FTP $ftpport, catalog MariaDB $base"
  for s in "${sites_up[@]}"; do site_up "$s" "$(site_offset $s)" "$(site_rid $s)"; done
  # The sites the hub wakes once it has published an archive for them: their database
  # ids are known only now, so the hub is served again with its [wake] group.
  if [ -n "${ZT_SITES_HUB_WAKE-}" ]; then
    { echo "[wake]"
      for s in ${ZT_SITES_HUB_WAKE^^}; do
        [ -n "${dbid[$s]-}" ] || { echo "ZT_SITES_HUB_WAKE: no site $s" >&2; exit 2; }
        echo "${dbid[$s]}=127.0.0.1:$(( base + $(site_offset "$s") + 1 ))"
      done; } >> "$root/hub/hub.ini"
    stop_pidfile "$root/hub/hub.pid"
    serve_hub
    echo "hub: wakes site(s) $ZT_SITES_HUB_WAKE when it publishes for them"
  fi
  write_env
  echo "${#sites_up[@]} sites up; environment in $envfile"
  ;;
down)
  for s in $(site_list); do stop_pidfile "$(site_dir $s)/client.pid"; done
  stop_pidfile "$root/hub/hub.pid"
  bash "$top/scripts/services.d/ftp.sh" stop "$root/hub" 0 >/dev/null 2>&1 || true
  for s in $(site_list) hub; do
    bash "$top/scripts/mariadb.sh" stop "$(site_dir $s)/mariadb" >/dev/null 2>&1 &
  done
  wait
  rm -f "$envfile"
  ;;
run)
  load_env
  s=${3:?A|B|C}; d=$(site_dir "$s")
  pid_alive "$d/client.pid" && { echo "site $s: client already runs"; exit 0; }
  mapfile -t e < <(client_env "$s")
  env "${e[@]}" "$d/bin/ztreplication" </dev/null >>"$d/client.log" 2>&1 &
  echo $! > "$d/client.pid"
  port_var="ZT_SITES_${s^^}_WAKEUP_PORT"
  wait_port "${!port_var}" || { echo "site $s: the client's wake-up port did not open; see $d/client.log" >&2; exit 1; }
  ;;
restart-hub)
  load_env
  stop_pidfile "$root/hub/hub.pid"
  hub=("$ZT_SITES_BIN/ztrephub" --config "$ZT_SITES_HUB_CONFIG")
  serve_hub
  ;;
halt)
  stop_pidfile "$(site_dir "${3:?A|B|C}")/client.pid"
  ;;
halt-hub)
  stop_pidfile "$root/hub/hub.pid"
  ;;
restart-db)
  load_env
  s=${3:?A|B|C|hub}; d="$(site_dir "$s")/mariadb"
  if [ "$s" = hub ]; then port=$ZT_SITES_HUB_DB_PORT; else port_var="ZT_SITES_${s^^}_DB_PORT"; port=${!port_var}; fi
  if [ -f "$d/mysqld.pid" ]; then
    pid=$(cat "$d/mysqld.pid")
    kill -KILL "$pid" 2>/dev/null || true
    # gone, or a zombie not yet reaped: either way it no longer serves
    for _ in $(seq 1 100); do
      [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || echo Z)" = Z ] && break
      sleep 0.1
    done
    rm -f "$d/mysqld.pid"
  fi
  args_var="ZT_SITES_${s^^}_MARIADB_ARGS"
  ZT_MARIADB_EXTRA_ARGS=${!args_var-} bash "$top/scripts/mariadb.sh" start "$d" "$port" "$ZT_SITES_DB_PASSWORD" >/dev/null
  ;;
sync)
  load_env
  s=${3:?A|B|C}; d=$(site_dir "$s")
  if pid_alive "$d/client.pid"; then
    port_var="ZT_SITES_${s^^}_WAKEUP_PORT"
    # The running client records every cycle in lastcycle.ini: wait for it to change.
    stamp() { date -r "$d/bin/lastcycle.ini" +%s%N 2>/dev/null || echo none; }
    # A wake-up that meets the start-up login or a running cycle is dropped, so the
    # line is sent again every few seconds until a cycle has ended.
    wake() { exec 3<>"/dev/tcp/127.0.0.1/${!port_var}" && printf 'dosyncnow\r\n' >&3; exec 3>&-; }
    before=$(stamp)
    for i in $(seq 0 "$(( ${ZT_SITES_SYNC_WAIT:-120} * 10 ))"); do
      [ $((i % 50)) -eq 0 ] && { wake || true; }
      sleep 0.1
      [ "$(stamp)" != "$before" ] && exit 0
    done
    echo "site $s: no cycle ended within ${ZT_SITES_SYNC_WAIT:-120} s" >&2; exit 1
  else
    client_cli "$s" sync </dev/null
  fi
  ;;
sql)
  s=${3:?A|B|hub}; shift 3
  sql_at "$s" "$@"
  ;;
status)
  client_cli "${3:?A|B|C}" status </dev/null
  ;;
cli)
  s=${3:?A|B|C}; shift 3
  client_cli "$s" "$@"
  ;;
checksum)
  load_env
  left=$(mktemp); trap 'rm -f "$left"' EXIT
  mapfile -t tables < <(compared_tables "$left")
  # tables left out of the comparison, named on lines of their own
  while IFS= read -r t; do printf '%s\t-\t-\tleft out (not sent and received at both sites)\n' "$t"; done < "$left"
  [ ${#tables[@]} -gt 0 ] || { echo "no table is sent and received at both sites" >&2; exit 1; }
  list=$(printf "\`$dbname\`.\`%s\`," "${tables[@]}"); list=${list%,}
  sum_at() { sql_at "$1" -N -B -e "checksum table $list" | awk -F'\t' '{ sub(/^[^.]*\./, "", $1); print $1 "\t" $2 }'; }
  differ=0
  while IFS=$'\t' read -r t a b; do
    if [ "$a" = "$b" ]; then mark=same; else mark=DIFFERENT; differ=1; fi
    printf '%s\t%s\t%s\t%s\n' "$t" "$a" "$b" "$mark"
  done < <(join -t $'\t' <(sum_at A | sort) <(sum_at B | sort))
  exit $differ
  ;;
checksum-all)
  load_env
  shift 2
  if [ $# -gt 0 ]; then tables=("$@"); else mapfile -t tables < <(replicated_tables); fi
  [ ${#tables[@]} -gt 0 ] || { echo "no replicated tables" >&2; exit 1; }
  central="hub_$dbname"
  # A sum over the rows' values as text, not CHECKSUM TABLE: the central table may keep
  # a key type the sites widened (an auto-increment key becomes bigint at the sites).
  declare -A expr=()
  for t in "${tables[@]}"; do
    expr[$t]=$(sql_at A -N -B -e "select group_concat(concat('ifnull(concat(''v'', \`', column_name, '\`), ''N'')')
      order by ordinal_position separator ', 0x1f, ') from information_schema.columns
      where table_schema='$dbname' and table_name='$t'")
  done
  sum_in() {  # SITE DATABASE
    local t
    for t in "${tables[@]}"; do
      printf '%s\t%s\n' "$t" "$(sql_at "$1" -N -B -e "select concat(count(*), '/', ifnull(sum(cast(conv(left(md5(concat(${expr[$t]:-0})), 15), 16, 10) as decimal(20))), 0))
        from \`$2\`.\`$t\`" 2>/dev/null || echo NULL)"
    done | sort
  }
  read -r -a here <<<"$(site_list)"
  joined=$(sum_in "${here[0]}" "$dbname")
  for s in "${here[@]:1}"; do joined=$(join -t $'\t' <(echo "$joined") <(sum_in "$s" "$dbname")); done
  joined=$(join -t $'\t' <(echo "$joined") <(sum_in hub "$central"))
  printf 'table\t%s\thub\n' "$(IFS=$'\t'; echo "${here[*]}")"
  differ=0
  while IFS= read -r line; do
    # every checksum of the line the same (a missing table reads NULL and differs)
    if awk -F'\t' '{ for (i = 3; i <= NF; i++) if ($i != $2 || $i == "NULL") exit 1 }' <<<"$line"; then
      printf '%s\tsame\n' "$line"
    else
      printf '%s\tDIFFERENT\n' "$line"; differ=1
    fi
  done <<<"$joined"
  exit $differ
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
