#!/usr/bin/env bash
# Installs, builds and runs two replicating sites on this machine: the reference hub
# with its own MariaDB and pure-ftpd, and sites A and B, each with its own MariaDB
# holding the sample business database, logged in and started through the client's
# command line (scripts/lib/sites.sh). Both clients then run as normal programs (site
# A's window shown when there is a display). Round by round a small writer changes
# rows at A and at B, both also change one shared row (two writers on one row: the hub
# keeps the sites equal and counts the conflict), cycles are woken with "dosyncnow" on
# each site's wake-up port, and a line shows the changes sent, received and applied,
# the conflicts each site lost so far and whether the two sites' tables agree
# (CHECKSUM TABLE of the tables both sites send and receive under the rules they were
# started with; the others are named as left out).
# Ends on Ctrl+C, or after ZT_DEMO_SECONDS seconds; every process it started ends too.
# Ports (defaults in brackets):
#   ZT_DEMO_PORT_BASE     base of the private ports, BASE .. BASE+39 [26000]
#   ZT_DEMO_HUB_ADDRESS   the hub's and pure-ftpd's loopback address [127.0.0.1]
#   ZT_DEMO_HUB_PORTS     the hub's three command ports [BASE+1 .. BASE+3]
#   ZT_DEMO_FTP_PORT      pure-ftpd's control port [BASE+4]
#   ZT_DEMO_FTP_PASSIVE   its passive ports LO:HI [BASE+10:BASE+19]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
stage() { printf '\n== %s\n' "$*"; }

stage "1/5 installing the Debian packages it needs (scripts/install-deps.sh; nothing to do when they are there) ..."
bash scripts/install-deps.sh

# Only the two programs: the tests and benchmarks are not needed to watch two sites.
stage "2/5 building the client and the hub (build/ztreplication, build/ztrephub) ..."
echo "   A first build takes 25-45 minutes on a busy 2-core machine (less on an idle one); later runs build only what changed."
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# ninja's "[N/M] Building CXX object CMakeFiles/x.dir/sync/apply.cpp.o" as "building N of M: sync/apply.cpp"
progress() {
  awk '/^\[0\// { next }
       /^\[[1-9][0-9]*\/[0-9]+\] / {
         split(substr($1, 2, length($1) - 2), nm, "/"); what = $NF
         sub(/^CMakeFiles\/[^\/]*\.dir\//, "", what); sub(/\.o$/, "", what)
         printf "   building %d of %d: %s\n", nm[1], nm[2], what; fflush(); next }
       { print; fflush() }'
}
if ! NINJA_STATUS='[%f/%t] ' cmake --build "$top/build" -j"$(nproc)" --target ztreplication ztrephub 2>&1 | progress; then
  echo "The build failed (the compiler's messages are above). Fix or update the tree and run scripts/demo.sh again." >&2
  exit 1
fi

root="$top/build/demo-env"
sites() { bash "$top/scripts/lib/sites.sh" "$1" "$root" "${@:2}"; }
export ZT_SITES_PORT_BASE=${ZT_DEMO_PORT_BASE:-26000}
[ -n "${ZT_DEMO_HUB_ADDRESS-}" ] && export ZT_SITES_HUB_ADDRESS=$ZT_DEMO_HUB_ADDRESS
[ -n "${ZT_DEMO_HUB_PORTS-}" ] && export ZT_SITES_HUB_PORTS=$ZT_DEMO_HUB_PORTS
[ -n "${ZT_DEMO_FTP_PORT-}" ] && export ZT_SITES_FTP_PORT=$ZT_DEMO_FTP_PORT
[ -n "${ZT_DEMO_FTP_PASSIVE-}" ] && export ZT_SITES_FTP_PASSIVE=$ZT_DEMO_FTP_PASSIVE

# A fresh pair of sites every run: what an earlier run left is stopped and removed.
sites down >/dev/null 2>&1 || true
rm -rf "$root"
cleanup() {
  trap - EXIT INT TERM
  echo "stopping the sites ..."
  sites down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
stage "3/5 starting the hub, site A and site B (private MariaDB servers, pure-ftpd, logins and Start; about a minute) ..."
if ! sites up; then
  echo "The sites did not come up; the lines above say which step failed and where its log is." >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$root/sites.env"
db=$ZT_SITES_DATABASE

stage "4/5 running both clients as normal programs ..."
shown=""
if [ -n "${DISPLAY-}${WAYLAND_DISPLAY-}" ]; then shown=A; fi
ZT_SITES_SHOW=$shown sites run A
sites run B
echo "clients running: site A $([ -n "$shown" ] && echo "window shown" || echo headless), site B headless"
echo "logs: $root/A/client.log, $root/B/client.log, hub $ZT_SITES_HUB_LOG"

# The writer: each round inserts, updates and deletes rows of its own at each site
# (artikli by key, blagajna_stavke by the site's key range), and both sites change
# the shared row 900001 (made at A before the first round, so the hub holds it too).
write_round() {  # SITE ROUND
  local s=$1 n=$2 k
  if [ "$s" = A ]; then k=$((100000 + n * 10)); else k=$((200000 + n * 10)); fi
  sites sql "$s" "$db" <<SQL
insert into artikli (sifra, naziv, cena) values ($k + 1, 'Artikal $s$n', $n.50), ($k + 2, 'Artikal $s$n-2', 10);
update artikli set cena = cena + 1, naziv = concat('Artikal $s', $n, ' izmenjen') where sifra = $k + 2;
delete from artikli where sifra = $k - 9;
insert into blagajna_stavke (iznos) values ($n * 100 + 0.25);
update artikli set naziv = 'Deljeni artikal, izmena $s$n', cena = cena + 1 where sifra = 900001;
SQL
}
sites sql A "$db" -e "insert into artikli (sifra, naziv, cena) values (900001, 'Deljeni artikal', 1)"
sites sync A && sites sync B || echo "the shared row did not reach B"
# Conflicts each site lost so far, from the hub's status (its last column).
lost() {  # SITE
  local rid_var="ZT_SITES_${1}_REPLICATION_ID"
  "$ZT_SITES_BIN/ztrephub" --config "$ZT_SITES_HUB_CONFIG" status 2>/dev/null |
    awk -F'\t' -v r="${!rid_var}" '$2 == r { n += $8 } END { print n + 0 }'
}
waiting() { sites status "$1" 2>/dev/null | awk -F'\t' -v db="$db" '$1 == db { print $2 }'; }
# Since a mark (a line count): the archives a site fetched and had deleted on the hub
# (the hub's log), and the rows its receiving step applied (the client's log; none to
# read while its window is shown).
received() {  # SITE MARK
  local id_var="ZT_SITES_${1}_DATABASE_ID"
  tail -n +"$(( $2 + 1 ))" "$ZT_SITES_HUB_LOG" | grep -c " delfile file=PRIJEM_${!id_var}_" || true
}
applied() {  # SITE MARK
  if [ "$1" = "$shown" ]; then echo "-"; return; fi
  tail -n +"$(( $2 + 1 ))" "$root/$1/client.log" | awk '
    /^Obrađeno [0-9]+ slogova/ { last = $2 }
    /^Obrada primljenih podataka završena\./ { rows += last; last = 0 }
    END { print rows + 0 }'
}
lines() { wc -l < "$1"; }

stage "5/5 rounds: a writer changes rows at A and B, then A, B and A synchronise (Ctrl+C ends the demo) ..."
seconds=${ZT_DEMO_SECONDS:-0}
start=$(date +%s)
round=0
while :; do
  round=$((round + 1))
  write_round A "$round" || echo "round $round: the writer at A failed"
  write_round B "$round" || echo "round $round: the writer at B failed"
  sentA=$(waiting A); sentB=$(waiting B)
  markA=$(lines "$root/A/client.log"); markB=$(lines "$root/B/client.log"); markHub=$(lines "$ZT_SITES_HUB_LOG")
  # A sends, B sends and receives A's, A receives B's.
  sites sync A && sites sync B && sites sync A || echo "round $round: a cycle did not finish (see the logs)"
  filesA=$(received A "$markHub"); rowsA=$(applied A "$markA")
  filesB=$(received B "$markHub"); rowsB=$(applied B "$markB")
  # Compared: the tables both sites send and receive under the rules they were started
  # with; a table unticked at either site is left out, and named.
  sums=$(sites checksum 2>&1) && ok=1 || ok=0
  left=$(awk -F'\t' '$4 ~ /^left out/ { printf "%s%s", sep, $1; sep = " " }' <<<"$sums")
  if [ "$ok" = 1 ]; then
    verdict="tables agree ($(grep -c $'\tsame$' <<<"$sums") tables)"
  else
    verdict="tables DIFFER: $(awk -F'\t' '$4 == "DIFFERENT" { printf "%s ", $1 }' <<<"$sums")"
    grep -q $'\t' <<<"$sums" || verdict="no comparison: $sums"
  fi
  [ -n "$left" ] && verdict="$verdict; left out: $left"
  printf '%s round %d  A: sent %s, received %s archive(s), applied %s rows | B: sent %s, received %s archive(s), applied %s rows | conflicts lost: A %s, B %s | %s\n' \
    "$(date +%H:%M:%S)" "$round" "${sentA:-?}" "$filesA" "$rowsA" "${sentB:-?}" "$filesB" "$rowsB" "$(lost A)" "$(lost B)" "$verdict"
  if [ "$seconds" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$seconds" ]; then break; fi
  sleep 2
done
