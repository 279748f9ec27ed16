#!/usr/bin/env bash
# End to end: N mixed changes made at site A (inserts, updates, key changes, deletes
# 5:2:1:2, transactions of 500 single-row statements) reach site B through one woken
# cycle of A and one of B (scripts/lib/sites.sh: hub, FTP, two clients), timed from the
# wake of A until B has applied them; against a native MariaDB replica of A's server
# (row-based binary log) that was stopped while the changes were made, then started
# and timed until caught up. Both must end equal to A.
#   bash bench/e2e_bench.sh [changes]          (default 50000)
# Ports ZT_SITES_PORT_BASE .. +40 (the replica is +40) [26100]; all under
# build/e2e-bench/. ZT_E2E_HUB_WAKE=1: B is woken by the hub the moment it has
# published B's archive (its [wake] group), not by this script after A's cycle; the
# time still runs until B's cycle has ended with B's table equal to A's.
# ZT_E2E_FULL_TIMELINE=1 prints every log line of both clients in the timeline.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-50000}
blocks=$(( n / 10 )); n=$(( blocks * 10 ))
root="$top/build/e2e-bench"
export ZT_SITES_PORT_BASE=${ZT_SITES_PORT_BASE:-26100}
export ZT_SITES_A_MARIADB_ARGS="--server-id=1 --log-bin=site-a-bin --binlog-format=ROW"
replica_port=$((ZT_SITES_PORT_BASE + 40))
sites() { bash "$top/scripts/lib/sites.sh" "$1" "$root" "${@:2}"; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

sites down >/dev/null 2>&1 || true
[ -f "$root/replica/mysqld.pid" ] && kill "$(cat "$root/replica/mysqld.pid")" 2>/dev/null && sleep 2
rm -rf "$root"; mkdir -p "$root"
replica_pid=""
cleanup() {
  [ -n "$replica_pid" ] && kill "$replica_pid" 2>/dev/null || true
  [ -n "${stamper-}" ] && kill "$stamper" 2>/dev/null || true
  sites down >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The table of the run, equal at both sites before Start (rows 1 .. 4 per block of ten).
initial=$(( blocks * 4 > 20000 ? blocks * 4 : 20000 ))
cat > "$root/table.sql" <<SQL
CREATE TABLE IF NOT EXISTS bench_rows (
  id int NOT NULL PRIMARY KEY,
  name varchar(50) NOT NULL,
  qty int NOT NULL
);
INSERT INTO bench_rows SELECT seq, concat('row ', seq), seq % 100 FROM seq_1_to_$initial;
SQL
echo "starting the hub and two sites (A with a row-based binary log) ..."
hubwake=${ZT_E2E_HUB_WAKE:-0}
[ "$hubwake" = 1 ] && export ZT_SITES_HUB_WAKE=B
ZT_SITES_EXTRA_SQL="$root/table.sql" sites up > "$root/up.log" 2>&1 || { cat "$root/up.log"; exit 1; }
# shellcheck disable=SC1091
source "$root/sites.env"
db=$ZT_SITES_DATABASE
at() { local s=$1; shift; mariadb --no-defaults --socket="$s" -uroot -N -B "$@"; }
A=$ZT_SITES_A_DB_SOCKET; B=$ZT_SITES_B_DB_SOCKET
sites run A; sites run B
sites sync A >/dev/null; sites sync B >/dev/null   # both idle, nothing waiting

# The native replica: A's database as of now (position in the dump), stopped.
rdir="$root/replica"; mkdir -p "$rdir/tmp"
# its own temporary folder, for the install step too
TMPDIR="$rdir/tmp" mariadb-install-db --no-defaults --user=root --datadir="$rdir/data" --tmpdir="$rdir/tmp" \
  --auth-root-authentication-method=socket --skip-test-db >"$rdir/install.log" 2>&1
TMPDIR="$rdir/tmp" mariadbd --no-defaults --user=root --datadir="$rdir/data" --socket="$rdir/mysql.sock" --tmpdir="$rdir/tmp" \
  --pid-file="$rdir/mysqld.pid" --log-error="$rdir/error.log" --bind-address=127.0.0.1 \
  --port="$replica_port" --character-set-server=utf8 --collation-server=utf8_general_ci \
  --innodb-buffer-pool-size=64M --server-id=3 --skip-slave-start \
  --replicate-do-db="$db" >/dev/null 2>&1 &
replica_pid=$!
R="$rdir/mysql.sock"
for _ in $(seq 1 100); do mariadb-admin --no-defaults --socket="$R" ping >/dev/null 2>&1 && break; sleep 0.1; done
at "$R" -e "change master to master_host='127.0.0.1', master_port=$ZT_SITES_A_DB_PORT, master_user='oper',
  master_password='$ZT_SITES_DB_PASSWORD', master_use_gtid=no"
mariadb-dump --no-defaults --socket="$A" -uroot --single-transaction --master-data=1 --skip-triggers \
  --databases "$db" > "$rdir/dump.sql"
at "$R" < "$rdir/dump.sql"

# The changes at A, made by a procedure of a database of its own (not replicated).
echo "making $n changes at A ..."
at "$A" <<SQL
CREATE DATABASE bench_tools;
DELIMITER //
CREATE PROCEDURE bench_tools.make_changes(blocks INT)
BEGIN
  DECLARE b INT DEFAULT 0;
  DECLARE k INT;
  START TRANSACTION;
  WHILE b < blocks DO
    SET k = 100000 + b * 10;
    INSERT INTO $db.bench_rows VALUES (k, concat('new ', k), b % 100);
    INSERT INTO $db.bench_rows VALUES (k + 1, concat('new ', k + 1), b % 7);
    INSERT INTO $db.bench_rows VALUES (k + 2, concat('new ', k + 2), b % 11);
    INSERT INTO $db.bench_rows VALUES (k + 3, concat('new ', k + 3), b % 13);
    INSERT INTO $db.bench_rows VALUES (k + 4, concat('new ', k + 4), b % 17);
    UPDATE $db.bench_rows SET name = concat('changed ', b), qty = qty + 1 WHERE id = b * 4 + 1;
    UPDATE $db.bench_rows SET qty = qty * 2 WHERE id = b * 4 + 2;
    UPDATE $db.bench_rows SET id = 1000000 + b WHERE id = b * 4 + 3;
    DELETE FROM $db.bench_rows WHERE id = b * 4 + 4;
    DELETE FROM $db.bench_rows WHERE id = k + 1;
    SET b = b + 1;
    IF b % 50 = 0 THEN COMMIT; START TRANSACTION; END IF;
  END WHILE;
  COMMIT;
END//
DELIMITER ;
SQL
t=$(now)
at "$A" -e "call bench_tools.make_changes($blocks)"
echo "  made in $(secs "$t" "$(now)") s"
read -r binfile binpos _ < <(at "$A" -e "show master status")
waiting=$(sites status A 2>/dev/null | awk -F'\t' -v db="$db" '$1 == db { print $2 }')
echo "  captured at A, waiting to be sent: $waiting"

sum() { at "$1" -e "checksum table $db.bench_rows" | cut -f2; }
want=$(sum "$A")

echo "native replica catching up ..."
t=$(now)
at "$R" -e "start slave"
at "$R" -e "select master_pos_wait('$binfile', $binpos, 3600)" >/dev/null
native=$(secs "$t" "$(now)")
[ "$(sum "$R")" = "$want" ] && native_ok=equal || native_ok=DIFFERENT

echo "one cycle of A, one of B ..."
# Both clients' log lines with the time they appeared, to tell where the time goes.
stamp() { local l; while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }
tail -n0 -F "$root/A/client.log" "$root/B/client.log" 2>/dev/null | stamp > "$root/timeline" &
stamper=$!
sleep 0.5
# A cycle has ended when the client's record of it (lastcycle.ini) changed; polled
# every 20 ms the same way in both modes, and the end taken from the file's time, so
# the polling adds nothing to the figures.
cycle_stamp() { date -r "$root/$1/bin/lastcycle.ini" +%s.%N 2>/dev/null || echo none; }
wake() { local p="ZT_SITES_${1}_WAKEUP_PORT"; exec 3<>"/dev/tcp/127.0.0.1/${!p}" && printf 'dosyncnow\r\n' >&3; exec 3>&-; }
wait_cycle() {  # SITE STAMP_BEFORE [until B equals A]: up to 300 s
  local seen=$2 s
  for _ in $(seq 1 15000); do
    s=$(cycle_stamp "$1")
    if [ "$s" != "$seen" ]; then
      [ -z "${3-}" ] && return 0
      [ "$(sum "$B")" = "$want" ] && return 0
      seen=$s
    fi
    sleep 0.02
  done
  return 1
}
a0=$(cycle_stamp A); b0=$(cycle_stamp B)
t=$(now)
wake A
wait_cycle A "$a0" || { echo "A's cycle did not end" >&2; exit 1; }
ta=$(cycle_stamp A)
if [ "$hubwake" = 1 ]; then
  wait_cycle B "$b0" equal || echo "B was not woken, or did not become equal to A, within 300 s" >&2
else
  wake B
  wait_cycle B "$b0" || { echo "B's cycle did not end" >&2; exit 1; }
fi
tb=$(cycle_stamp B)
[ "$(sum "$B")" = "$want" ] && ours_ok=equal || ours_ok=DIFFERENT
ours=$(secs "$t" "$tb")
ratio=$(awk -v a="$ours" -v b="$native" 'BEGIN { printf "%.2f", a / b }')
extra=""
if [ "$ours_ok" != equal ]; then
  # not all in one round: how many more cycles of B it takes
  for i in 1 2 3 4 5; do
    sites sync B >/dev/null
    if [ "$(sum "$B")" = "$want" ]; then extra=" (equal after $i more cycle(s) of B, $(secs "$t" "$(now)") s)"; break; fi
  done
fi

echo
echo "changes                $n (inserts, updates, key changes, deletes 5:2:1:2) on $initial rows"
echo "native replica         ${native} s   ($native_ok)"
echo "ours, A's + B's cycle  ${ours} s   ($ours_ok$extra)"
echo "   cycle of A          $(secs "$t" "$ta") s   (export, upload)"
if [ "$hubwake" = 1 ]; then
  echo "   B after A's end     $(secs "$ta" "$tb") s   (B woken by the hub during A's cycle)"
else
  echo "   cycle of B          $(secs "$ta" "$tb") s   (download, apply)"
fi
echo "ratio ours/native      $ratio"
sleep 0.3; kill "$stamper" 2>/dev/null || true
echo "where the time went (seconds from the wake of A, as the clients logged):"
awk -v t0="$t" -v all="${ZT_E2E_FULL_TIMELINE:-0}" '
  / ==> .*\/A\/client.log <==/ { site = "A"; next }
  / ==> .*\/B\/client.log <==/ { site = "B"; next }
  / ==> / { next }
  all == 1 || /MOLIMO SAČEKAJTE|Veza uspostavljena|potvrđena|Provera FTP|Arhiviram|Ažuriranje|kreiran uspešno|Nije bilo izmena|Šaljem fajl|Fajl poslat|Šaljem zahtev|## Obrada zavrsena|Primam fajl|Fajl primljen|ekstrakovani|Obrada primljenih podataka|Obrađeno/ {
    line = $0; sub(/^[0-9.]+ /, "", line)
    printf "   %7.2f  %s  %s\n", $1 - t0, site, line }' "$root/timeline"
echo "the hub, per upload (its log):"
grep -o 'upload [^ ]*: \([0-9]* rows; \|routed files written \).*' "$ZT_SITES_HUB_LOG" 2>/dev/null | sed 's/^/   /' || true
[ "$hubwake" = 1 ] && { grep -E 'woke site|wake of site' "$ZT_SITES_HUB_LOG" | tail -n 3 | sed 's/^/   /' || true; }
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$native_ok" = equal ] && [ "$ours_ok" = equal ]
