#!/usr/bin/env bash
# Runs bench/apply_bench: a primary and a replica MariaDB of their own (row-based
# binary log on the primary), on ZT_TEST_PORT_BASE+70 and +71, under build/apply-bench/.
#   bash bench/apply_bench.sh [changes] [largest scale]     (defaults 100000, 1000000)
# Pairs against another build (before a change): its bench/apply_bench and ours take
# turns, each on servers started afresh, at [changes] without the scale runs; prints
# per pair each one's ratio to the native replica (each of its own run), the two
# steps' seconds and ours / anchor, and the load average; then min/median/max:
#   ZT_ANCHOR_BIN=/path/to/other/build bash bench/apply_bench.sh [changes] [pairs]
# APPLY_BENCH_SLOWLOG=1: the replica logs every statement with its time
# (build/apply-bench/replica/slow.log), to see where the server spends the step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/lib/stat.sh"
base=${ZT_TEST_PORT_BASE:-24000}
root="$top/build/apply-bench"
pass=bench-pw
pids=()
start() {  # name port server-id extra...
  local name=$1 port=$2 id=$3; shift 3
  local dir="$root/$name"
  rm -rf "$dir"; mkdir -p "$dir/tmp"
  # each server its own temporary folder, for the install step too
  TMPDIR="$dir/tmp" mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  TMPDIR="$dir/tmp" mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/mysql.sock" --tmpdir="$dir/tmp" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --bind-address=127.0.0.1 \
    --port="$port" --local-infile=1 --character-set-server=utf8 --collation-server=utf8_general_ci \
    --innodb-buffer-pool-size=128M --server-id="$id" "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    mariadb-admin --no-defaults --socket="$dir/mysql.sock" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults --socket="$dir/mysql.sock" -uroot <<SQL
SET sql_log_bin=0;
CREATE USER 'oper'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL ON *.* TO 'oper'@'127.0.0.1' WITH GRANT OPTION;
SQL
}
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true; pids=(); }
trap stop EXIT
servers() {
  start primary $((base + 70)) 1 --log-bin=primary-bin --binlog-format=ROW
  local slow=()
  [ -n "${APPLY_BENCH_SLOWLOG:-}" ] && slow=(--slow-query-log=1 --long-query-time=0 --slow-query-log-file="$root/replica/slow.log")
  start replica $((base + 71)) 2 "${slow[@]}"
}
run() {  # binary changes largest
  "$1" $((base + 70)) $((base + 71)) "$pass" "$root/work" "$2" "$3"
}

if [ -z "${ZT_ANCHOR_BIN:-}" ]; then
  servers
  run "$top/build/bench/apply_bench" "${1:-100000}" "${2:-1000000}"
  exit
fi

n=${1:-100000}
pairs=${2:-3}
rows="$root/pairs.tsv"
mkdir -p "$root"; : > "$rows"
ratio() { sed -n 's/^ratio (ours \/ native): \([0-9.]*\);.*/\1/p' "$1"; }
step() { sed -n 's/^receiving step: \([0-9.]*\) s.*/\1/p' "$1"; }
same() { grep -q 'same table contents: yes' "$1" && ! grep -q 'same table contents: NO' "$1" && echo yes || echo NO; }
div() { awk -v a="$1" -v o="$2" 'BEGIN { if (a > 0) printf "%.2f", o / a; else print "?" }'; }
printf 'pair\tanchor/native\tours/native\tanchor step s\tours step s\tours/anchor step\tsame tables\tload\n'
for i in $(seq 1 "$pairs"); do
  declare -A r=() s=() ok=()
  # the order turns each pair, so neither build always runs on the warmer machine
  order="anchor ours"; [ $((i % 2)) -eq 0 ] && order="ours anchor"
  for which in $order; do
    bin="$top/build/bench/apply_bench"; [ "$which" = anchor ] && bin="$ZT_ANCHOR_BIN/bench/apply_bench"
    servers
    run "$bin" "$n" 0 > "$root/$which-$i.log" 2>&1 || true
    stop
    r[$which]=$(ratio "$root/$which-$i.log"); s[$which]=$(step "$root/$which-$i.log"); ok[$which]=$(same "$root/$which-$i.log")
  done
  line=$(printf '%s\t%s\t%s\t%s\t%s\t%s' "${r[anchor]:-?}" "${r[ours]:-?}" "${s[anchor]:-?}" "${s[ours]:-?}" \
    "$(div "${s[anchor]:-0}" "${s[ours]:-0}")" "${ok[anchor]}/${ok[ours]}")
  echo "$line" >> "$rows"
  printf '%d\t%s\t%s\n' "$i" "$line" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
for stat in min median max; do
  printf '%s' "$stat"
  for col in 1 2 3 4 5; do
    printf '\t%s' "$(cut -f"$col" "$rows" | stat_of "$stat")"
  done
  printf '\n'
done
