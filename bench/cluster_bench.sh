#!/usr/bin/env bash
# Sites against the hubs of the Galera cluster (scripts/cluster.sh), through the real
# protocol (bench/site_load_bench), with the CPU each part spent and the cluster's
# certification conflicts beside the hubs' retries.
#   bench/cluster_bench.sh scale            5, 10 and 50 sites (1, 2, 5 tenants), 10 cycles each
#   bench/cluster_bench.sh run SITES TENANTS CYCLES
#   bench/cluster_bench.sh faults           50 sites x 10 cycles with a node killed and started
#                                           again, a hub killed mid-run and started again, and
#                                           another hub restarted (SIGTERM, serve)
# Env: ZT_CLUSTER_PORT_BASE (default 27000), ZT_BENCH_ROWS (rows per upload, default 200),
# ZT_BENCH_PAUSE_MS (pause between a site's cycles, default 0), ZT_BENCH_PARALLEL (sites in
# a cycle at once, default 8: 50 at once overran the FTP logins here), ZT_BENCH_ROOT (default
# build/cluster-bench). Starts the cluster when none runs under the root, and leaves it
# running (scripts/cluster.sh stop ROOT ends it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${ZT_BENCH_ROOT:-$top/build/cluster-bench}
rows=${ZT_BENCH_ROWS:-200}
pause=${ZT_BENCH_PAUSE_MS:-0}
parallel=${ZT_BENCH_PARALLEL:-8}
load=$top/build/bench/site_load_bench
[ -x "$load" ] || { echo "build bench/site_load_bench first" >&2; exit 1; }
[ -f "$root/cluster.env" ] || bash "$top/scripts/cluster.sh" start "$root" >&2
# shellcheck disable=SC1091
source "$root/cluster.env"
cl() { local c=$1; shift; bash "$top/scripts/cluster.sh" "$c" "$root" "$@"; }

# CPU seconds (user+system, children reaped included) of the processes in pid files.
cpu_of() {
  local total=0 f pid
  for f in "$@"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f"); [ -r "/proc/$pid/stat" ] || continue
    total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print t + ($12 + $13 + $14 + $15) / hz }' "/proc/$pid/stat")
  done
  echo "$total"
}
cert_failures() {  # certification failures and brute-force aborts, summed over the nodes
  local n sum=0 v
  for n in 0 1 2; do
    v=$(cl sql "$n" -N -B -e \
      "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_LOCAL_CERT_FAILURES','WSREP_LOCAL_BF_ABORTS')" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
hubs_pids() { for n in 0 1 2; do echo "$root/hub$n/hub.pid"; done; }
nodes_pids() { for n in 0 1 2; do echo "$root/node$n/mariadbd.pid"; done; }
ftp_pids() { echo "$root/ftp/pure-ftpd.pid" "$root/ftp/pure-authd.pid"; }

run() {  # SITES TENANTS CYCLES [fault script run beside]
  local sites=$1 tenants=$2 cycles=$3 fault=${4-}
  local hubs; hubs=$(echo "$ZT_CLUSTER_HUB_PORTS" | tr ',' '\n' | awk '{print $1}' | paste -sd,)
  local h0 n0 f0 c0 l0; h0=$(cpu_of $(hubs_pids)); n0=$(cpu_of $(nodes_pids)); f0=$(cpu_of $(ftp_pids)); c0=$(cert_failures)
  local out="$root/run-$sites-$tenants-$cycles-$$.txt"
  l0=$(date +%s.%N)
  /usr/bin/time -f "load_cpu_s=%U+%S" "$load" --hubs "$hubs" --ftp-port "$ZT_CLUSTER_FTP_PORT" --ca "$ZT_CLUSTER_TLS_CA" \
    --hub-config "$ZT_CLUSTER_HUB_CONFIG" --sites "$sites" --tenants "$tenants" --cycles "$cycles" --rows "$rows" \
    --pause-ms "$pause" --parallel "$parallel" --metrics "$ZT_CLUSTER_METRICS_PORTS" --work "$root/load-$$" >"$out" 2>"$out.err" &
  local pid=$!
  [ -z "$fault" ] || "$fault" "$out.err"
  local rc=0; wait "$pid" || rc=$?
  local h1 n1 f1 c1; h1=$(cpu_of $(hubs_pids)); n1=$(cpu_of $(nodes_pids)); f1=$(cpu_of $(ftp_pids)); c1=$(cert_failures)
  echo "$(cat "$out") cert_failures_seen=$((c1 - c0)) hub_cpu_s=$(echo "$h1 - $h0" | bc) node_cpu_s=$(echo "$n1 - $n0" | bc)" \
    "ftp_cpu_s=$(echo "$f1 - $f0" | bc) $(grep -o 'load_cpu_s=.*' "$out.err" | tail -1) load_avg=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/') exit=$rc"
  rm -rf "$root/load-$$"
}

# Waits until the load generator has set its sites up and the cycles run.
wait_cycles() { for _ in $(seq 1 600); do grep -q "cycles start" "$1" && return 0; sleep 0.5; done; }

faults() {
  local log=$1
  wait_cycles "$log"
  sleep 5;  echo "fault: node 2 killed (SIGKILL)" >&2; cl kill-node 2
  sleep 10; echo "fault: node 2 started again" >&2; cl start-node 2 >&2 || echo "fault: node 2 did not come back" >&2
  sleep 3
  # mid-"sinhronizuj": once some site's lease is held
  for _ in $(seq 1 100); do
    [ "$(cl sql 1 -N -B -e "SELECT COUNT(*) FROM ztrephub.data_sites WHERE lock_owner IS NOT NULL AND lock_until > NOW(3)")" -gt 0 ] && break
    sleep 0.1
  done
  echo "fault: hub 1 killed (SIGKILL) with $(cl sql 1 -N -B -e "SELECT COUNT(*) FROM ztrephub.data_sites WHERE lock_owner IS NOT NULL AND lock_until > NOW(3)") lease(s) held" >&2
  cl kill-hub 1
  sleep 5;  echo "fault: hub 1 served again" >&2; cl start-hub 1 >&2
  sleep 5;  echo "fault: hub 0 restarted (SIGTERM, serve)" >&2
  kill "$(cat "$root/hub0/hub.pid")"; for _ in $(seq 1 100); do kill -0 "$(cat "$root/hub0/hub.pid")" 2>/dev/null || break; sleep 0.1; done
  rm -f "$root/hub0/hub.pid"; cl start-hub 0 >&2
}

case "${1:-scale}" in
scale)
  run 5 1 10
  run 10 2 10
  run 50 5 10
  ;;
run) run "${2:?sites}" "${3:?tenants}" "${4:?cycles}" ;;
faults)
  run 50 5 10 faults
  ;;
*) echo "usage: $0 scale|run SITES TENANTS CYCLES|faults" >&2; exit 2 ;;
esac
