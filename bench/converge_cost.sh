#!/usr/bin/env bash
# The hub's cost against an anchor build (another build: before a change):
# bench/e2e_bench.sh (N changes at A, one cycle of A, one of B) run in turns with the
# anchor's hub and with this tree's hub; the client is the anchor's too when its
# folder holds one (else this tree's for both). Reports per pair the hub's
# "sinhronizuj" of A's upload (A's log, from the request to "## Obrada zavrsena"),
# the whole A -> hub -> B time of each, the ratios ours/anchor, each one's ratio to
# the native replica of the same run and the load average; then min/median/max of
# each column.
#   ZT_ANCHOR_BIN=/path/to/other/build bash bench/converge_cost.sh [changes] [pairs]
# (default 50000 changes, 3 pairs; ports as bench/e2e_bench.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/lib/stat.sh"
n=${1:-50000}
pairs=${2:-3}
anchor=${ZT_ANCHOR_BIN:?ZT_ANCHOR_BIN: the folder of the anchor build (its ztrephub)}
mix="$top/build/converge-cost"
rm -rf "$mix"; mkdir -p "$mix/anchor" "$mix/ours"
if [ -x "$anchor/ztreplication" ]; then ln -s "$anchor/ztreplication" "$mix/anchor/ztreplication"
else ln -s "$top/build/ztreplication" "$mix/anchor/ztreplication"; fi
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
e2e_secs() { sed -n 's/^ours, A.s + B.s cycle *\([0-9.]*\) s.*/\1/p' "$1"; }
native_ratio() { sed -n 's/^ratio ours\/native *\([0-9.]*\).*/\1/p' "$1"; }
div() { awk -v a="$1" -v o="$2" 'BEGIN { if (a > 0) printf "%.2f", o / a; else print "?" }'; }
rows="$mix/pairs.tsv"; : > "$rows"
printf 'pair\thub anchor s\thub ours s\thub ours/anchor\te2e anchor s\te2e ours s\te2e ours/anchor\tanchor/native\tours/native\tload\n'
for i in $(seq 1 "$pairs"); do
  declare -A took=() whole=() native=()
  for which in anchor ours; do
    ZT_SITES_BIN="$mix/$which" bash "$top/bench/e2e_bench.sh" "$n" > "$mix/$which-$i.log" 2>&1 ||
      { echo "e2e_bench failed with the $which hub: $mix/$which-$i.log" >&2; exit 1; }
    took[$which]=$(hub_secs)
    whole[$which]=$(e2e_secs "$mix/$which-$i.log")
    native[$which]=$(native_ratio "$mix/$which-$i.log")
  done
  line=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "${took[anchor]}" "${took[ours]}" "$(div "${took[anchor]}" "${took[ours]}")" \
    "${whole[anchor]}" "${whole[ours]}" "$(div "${whole[anchor]}" "${whole[ours]}")" "${native[anchor]}" "${native[ours]}")
  echo "$line" >> "$rows"
  printf '%d\t%s\t%s\n' "$i" "$line" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
for stat in min median max; do
  printf '%s' "$stat"
  for col in 1 2 3 4 5 6 7 8; do
    printf '\t%s' "$(cut -f"$col" "$rows" | stat_of "$stat")"
  done
  printf '\n'
done
