#!/usr/bin/env bash
# What keeping the keys of routed rows costs the hub: bench/e2e_bench.sh (N changes at
# A, one cycle of A, one of B) run in turns with an anchor hub (a build without it) and
# with this tree's hub, the same client for both. Reports per pair the hub's
# "sinhronizuj" of A's upload (A's log, from the request to "## Obrada zavrsena"), the
# ratio ours/anchor and the load average.
#   ZT_ANCHOR_BIN=/path/to/other/build bash bench/converge_cost.sh [changes] [pairs]
# (default 50000 changes, 3 pairs; ports as bench/e2e_bench.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-50000}
pairs=${2:-3}
anchor=${ZT_ANCHOR_BIN:?ZT_ANCHOR_BIN: the folder of the anchor build (its ztrephub)}
mix="$top/build/converge-cost"
rm -rf "$mix"; mkdir -p "$mix/anchor" "$mix/ours"
ln -s "$top/build/ztreplication" "$mix/anchor/ztreplication"
ln -s "$anchor/ztrephub" "$mix/anchor/ztrephub"
ln -s "$top/build/ztreplication" "$mix/ours/ztreplication"
ln -s "$top/build/ztrephub" "$mix/ours/ztrephub"

hub_secs() {  # the hub's part of A's cycle, from the timeline e2e_bench wrote
  awk '
    / ==> .*\/A\/client.log <==/ { a = 1; next }
    / ==> / { a = 0; next }
    a && /Šaljem zahtev za sinhronizaciju/ && !s { s = $1 }
    a && /## Obrada zavrsena/ && s && !e { e = $1 }
    END { if (s && e) printf "%.2f", e - s; else print "?" }' "$top/build/e2e-bench/timeline"
}
printf 'pair\tanchor s\tours s\tours/anchor\tload\n'
for i in $(seq 1 "$pairs"); do
  declare -A took=()
  for which in anchor ours; do
    ZT_SITES_BIN="$mix/$which" bash "$top/bench/e2e_bench.sh" "$n" > "$mix/$which-$i.log" 2>&1 ||
      { echo "e2e_bench failed with the $which hub: $mix/$which-$i.log" >&2; exit 1; }
    took[$which]=$(hub_secs)
  done
  ratio=$(awk -v a="${took[anchor]}" -v o="${took[ours]}" 'BEGIN { if (a > 0) printf "%.2f", o / a; else print "?" }')
  printf '%d\t%s\t%s\t%s\t%s\n' "$i" "${took[anchor]}" "${took[ours]}" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
