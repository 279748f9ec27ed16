#!/usr/bin/env bash
# Capture's cost against an anchor build: bench/capture_bench of the anchor and of
# this tree in turns (the order swapped every pair), each printing the writer's time
# with capture / without it for inserts, updates and deletes; then min/median/max of
# each column per build, with the load average of every run.
#   ZT_ANCHOR_BIN=/path/to/anchor/build bash bench/capture_pairs.sh [pairs] [rows] [batch]
# (default 3 pairs, 3000 rows, 100 statements per transaction; the servers of the
# tests running and build/test-env/env.sh sourced, as for capture_bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/lib/stat.sh"
anchor=${ZT_ANCHOR_BIN:?ZT_ANCHOR_BIN: the folder of the anchor build (its bench/capture_bench)}
pairs=${1:-3}; rows=${2:-3000}; batch=${3:-100}
: "${ZT_TEST_DB_PORT:?source build/test-env/env.sh first}"
out="$top/build/capture-pairs"; rm -rf "$out"; mkdir -p "$out"
printf 'pair\tbuild\tinsert\tupdate\tdelete\tcaptured\tload\n'
for i in $(seq 1 "$pairs"); do
  order="anchor ours"; [ $((i % 2)) -eq 0 ] && order="ours anchor"
  for which in $order; do
    bin="$top/build/bench/capture_bench"; [ "$which" = anchor ] && bin="$anchor/bench/capture_bench"
    "$bin" "$rows" 1 "$batch" > "$out/$which-$i.log" 2>&1 || { echo "capture_bench failed: $out/$which-$i.log" >&2; exit 1; }
    ratios=$(awk '$1 == "insert" || $1 == "update" || $1 == "delete" { printf "%s\t", $5 }' "$out/$which-$i.log")
    captured=$(sed -n 's/^shadow rows captured: \([0-9]*\) (expected \([0-9]*\)).*/\1\/\2/p' "$out/$which-$i.log" | head -1)
    printf '%s\t%s\t%s%s\t%s\n' "$i" "$which" "$ratios" "$captured" "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/rows.tsv"
  done
done
for which in anchor ours; do
  for stat in min median max; do
    printf '%s\t%s' "$which" "$stat"
    for col in 3 4 5; do
      printf '\t%s' "$(awk -F'\t' -v w="$which" '$2 == w' "$out/rows.tsv" | cut -f"$col" | stat_of "$stat")"
    done
    printf '\n'
  done
done
