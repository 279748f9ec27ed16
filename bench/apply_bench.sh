#!/usr/bin/env bash
# Runs bench/apply_bench: a primary and a replica MariaDB of their own (row-based
# binary log on the primary), on ZT_TEST_PORT_BASE+70 and +71, under build/apply-bench/.
#   bash bench/apply_bench.sh [changes] [largest scale]     (defaults 100000, 1000000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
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
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true; }
trap stop EXIT
start primary $((base + 70)) 1 --log-bin=primary-bin --binlog-format=ROW
start replica $((base + 71)) 2
"$top/build/bench/apply_bench" $((base + 70)) $((base + 71)) "$pass" "$root/work" "${1:-100000}" "${2:-1000000}"
