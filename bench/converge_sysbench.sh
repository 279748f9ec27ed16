#!/usr/bin/env bash
# Two writers at once: sysbench (Debian's package) runs at sites A and B of the harness
# (scripts/lib/sites.sh) on the same table, both clients running as normal programs,
# cycles woken at A and B together about every 5 s; then the writers stop and A and B
# cycle until their tables and the hub's central copy are equal. Prints the
# transactions of each writer, the conflicts the hub recorded and the settling rounds;
# exits non-zero when they do not end equal.
#   bash bench/converge_sysbench.sh
# ZT_SYSBENCH_TEST      oltp_write_only or oltp_read_write [oltp_write_only]
# ZT_SYSBENCH_SECONDS   how long both write [60]
# ZT_SYSBENCH_THREADS   threads of each writer [4]
# ZT_SYSBENCH_ROWS      rows of sbtest1, equal everywhere before the writers start [10000]
# ZT_SYSBENCH_ROUNDS    settling rounds at most [10]
# ZT_SITES_PORT_BASE    ports BASE .. BASE+39 [26400]; everything under build/converge-bench/
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root="$top/build/converge-bench"
test=${ZT_SYSBENCH_TEST:-oltp_write_only}
seconds=${ZT_SYSBENCH_SECONDS:-60}
threads=${ZT_SYSBENCH_THREADS:-4}
rows=${ZT_SYSBENCH_ROWS:-10000}
rounds=${ZT_SYSBENCH_ROUNDS:-10}
export ZT_SITES_PORT_BASE=${ZT_SITES_PORT_BASE:-26400}
export ZT_SITES_SYNC_WAIT=${ZT_SITES_SYNC_WAIT:-120}
sites() { bash "$top/scripts/lib/sites.sh" "$1" "$root" "${@:2}"; }
say() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*"; }
command -v sysbench >/dev/null || { echo "sysbench is missing: bash scripts/install-deps.sh" >&2; exit 1; }

sites down >/dev/null 2>&1 || true
rm -rf "$root"; mkdir -p "$root"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sites down >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# sysbench's table, filled the same way at both sites (before Start) and in the central
# copy, so that the writers start from equal rows everywhere.
fill="INSERT INTO sbtest1 (id, k, c, pad) SELECT seq, (seq * 7919) % $rows + 1,
  LEFT(REPEAT(CONCAT(LPAD(seq * 31 % 100000000000, 11, '0'), '-'), 10), 119),
  LEFT(REPEAT(CONCAT(LPAD(seq * 17 % 100000000000, 11, '0'), '-'), 5), 59) FROM seq_1_to_$rows;"
cat > "$root/sbtest.sql" <<SQL
CREATE TABLE IF NOT EXISTS sbtest1 (
  id INTEGER NOT NULL AUTO_INCREMENT,
  k INTEGER DEFAULT '0' NOT NULL,
  c CHAR(120) DEFAULT '' NOT NULL,
  pad CHAR(60) DEFAULT '' NOT NULL,
  PRIMARY KEY (id),
  KEY k_1 (k)
);
$fill
SQL
say "starting the hub and sites A and B ..."
ZT_SITES_EXTRA_SQL="$root/sbtest.sql" sites up > "$root/up.log" 2>&1 || { cat "$root/up.log"; exit 1; }
# shellcheck disable=SC1091
source "$root/sites.env"
db=$ZT_SITES_DATABASE
sites sql hub "hub_$db" -e "$fill" || exit 1
sites run A && sites run B || { echo "the clients did not start" >&2; exit 1; }
hubcli() { "$ZT_SITES_BIN/ztrephub" --config "$ZT_SITES_HUB_CONFIG" "$@"; }
agree() { sites checksum-all sbtest1 > "$root/checksum.txt" 2>&1; }
agree || { cat "$root/checksum.txt"; echo "the sites do not start equal" >&2; exit 1; }

say "sysbench $test, $threads threads, ${seconds} s, at A and at B at once"
for s in A B; do
  sock_var="ZT_SITES_${s}_DB_SOCKET"
  sysbench "$test" --db-driver=mysql --mysql-socket="${!sock_var}" --mysql-user=root --mysql-db="$db" \
    --tables=1 --table-size="$rows" --threads="$threads" --time="$seconds" --report-interval=0 \
    --mysql-ignore-errors=1062,1213,1205,1020 run > "$root/sysbench-$s.log" 2>&1 &
  pids+=($!)
done
load_start=$(cut -d' ' -f1 /proc/loadavg)
cycles=0
while kill -0 "${pids[0]}" 2>/dev/null || kill -0 "${pids[1]}" 2>/dev/null; do
  sites sync A > /dev/null 2>&1 & a=$!
  sites sync B > /dev/null 2>&1 & b=$!
  wait "$a" "$b"
  cycles=$((cycles + 1))
  sleep 5
done
wait "${pids[@]}" 2>/dev/null
pids=()
load_end=$(cut -d' ' -f1 /proc/loadavg)
tps() { awk '/transactions:/ { gsub(/[()]/, "", $3); print $2 " (" $3 "/s)" }' "$root/sysbench-$1.log"; }
say "writers done after $cycles woken pairs of cycles: A $(tps A) transactions, B $(tps B)"

settled=0
for r in $(seq 1 "$rounds"); do
  sites sync A > /dev/null 2>&1; sites sync B > /dev/null 2>&1
  if agree; then settled=$r; break; fi
done
conflicts=$(hubcli status | awk -F'\t' '{ n += $8 } END { print n + 0 }')
ledger=$(hubcli conflicts | tail -n +2 | awk -F'\t' '{ n++; k[$5]++ } END { printf "%d (%d waiting, %d received)", n, k["waiting"], k["received"] }')
sent_back=$(grep -o 'conflicts, [0-9]* rows sent back' "$ZT_SITES_HUB_LOG" | awk '{ n += $2 } END { print n + 0 }')
cat "$root/checksum.txt"
say "conflicts recorded: $ledger; lost per site (status): $conflicts; fix-up rows sent back: $sent_back"
say "load average $load_start at the start, $load_end at the end of the writers"
if [ "$settled" -gt 0 ]; then
  say "PASS: A, B and the hub's central copy equal after $settled settling round(s)"
else
  say "FAIL: still different after $rounds settling rounds"; exit 1
fi
