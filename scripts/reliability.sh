#!/usr/bin/env bash
# Reliability run over two sites (scripts/lib/sites.sh): a writer changes rows at A
# without pause while cycles are woken at A and B in turn; at random moments the client
# of A, the client of B or the hub is killed (SIGKILL, by the PID the harness recorded)
# and started again; B's MariaDB is killed and started again while B receives; the
# work folders run full; A's clock goes back an hour for a while; odd archives wait for
# B on the server. Then the writer stops, the sites settle, and both sites must agree
# with each other (CHECKSUM TABLE) and with the writer's own record of what it
# committed: no row lost, none applied twice (an insert-only ledger with a unique
# sequence shows either in its count and sum); no row kept as failed, and `status`
# at both sites says all is done.
# Exits non-zero on any disagreement. Not part of the test suite; run by hand:
#   bash scripts/reliability.sh
# ZT_RELIABILITY_CYCLES  cycles under load [100]
# ZT_RELIABILITY_SEED    seed of the random choices [the time]
# ZT_RELIABILITY_KILLS   one cycle in how many gets a kill [3]
# ZT_RELIABILITY_PLANT   one cycle of B in how many finds an odd archive planted on the server [4]
# ZT_RELIABILITY_FULL    one cycle of a site in how many starts three of its cycles with a full
#                        work folder (a tmpfs with 16 KiB free; as root only, skipped otherwise) [12]
# ZT_RELIABILITY_DB      one cycle of B in how many has B's MariaDB killed (SIGKILL) and started
#                        again while B unpacks, loads or applies [4]
# ZT_RELIABILITY_CLOCK   one cycle of A in how many starts three cycles of A with its client's
#                        clock an hour back (faketime) [12]
# ZT_SITES_PORT_BASE     ports BASE .. BASE+39 [26200]
# ZT_RELIABILITY_KEEP=1  leave the sites running at the end (for a look)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root="$top/build/reliability-env"
cycles=${ZT_RELIABILITY_CYCLES:-100}
seed=${ZT_RELIABILITY_SEED:-$(date +%s)}
every=${ZT_RELIABILITY_KILLS:-3}
plant_every=${ZT_RELIABILITY_PLANT:-4}
full_every=${ZT_RELIABILITY_FULL:-12}
db_every=${ZT_RELIABILITY_DB:-4}
clock_every=${ZT_RELIABILITY_CLOCK:-12}
export ZT_SITES_PORT_BASE=${ZT_SITES_PORT_BASE:-26200}
export ZT_SITES_SYNC_WAIT=${ZT_SITES_SYNC_WAIT:-90}
RANDOM=$seed
sites() { bash "$top/scripts/lib/sites.sh" "$1" "$root" "${@:2}"; }
say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }

sites down >/dev/null 2>&1 || true
rm -rf "$root"; mkdir -p "$root/writer"
writer_pid=""
declare -A full_dir=() full_left=()
cleanup() {
  trap - EXIT INT TERM
  local d
  for d in "${full_dir[@]}"; do umount "$d" 2>/dev/null; done
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null
  [ "${ZT_RELIABILITY_KEEP-}" = 1 ] || sites down >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The ledger: one row per committed transaction of the writer, never changed.
cat > "$root/ledger.sql" <<'SQL'
CREATE TABLE IF NOT EXISTS rel_ledger (
  seq int NOT NULL PRIMARY KEY,
  amount int NOT NULL
);
SQL
ZT_SITES_EXTRA_SQL="$root/ledger.sql" sites up > "$root/up.log" 2>&1 ||
  { cat "$root/up.log"; echo "the sites did not come up" >&2; exit 1; }
# shellcheck disable=SC1091
source "$root/sites.env"
db=$ZT_SITES_DATABASE
sql() { mariadb --no-defaults --socket="$1" -uroot "$db" -N -B "${@:2}"; }
sites run A && sites run B || { echo "the clients did not start" >&2; exit 1; }

# The writer at A. Each transaction adds a ledger row and changes artikli (insert, update,
# key change or delete of its own rows, keys from 500000), and now and then objekti (its
# rows from key 1000) or inserts into blagajna_stavke (keys from A's key range, rows told
# by the amount). What committed (the client said so) goes into its record, written out
# when the stop file appears. (dokumenta is left out: the suite's own trigger on it
# writes dokumenta_log again wherever a row is applied.)
writer() {
  local w="$root/writer" n=0 committed=0 changes=0 failed=0
  local -A art=() obj=() blg=()
  RANDOM=$((seed + 1))
  pick() { local -n m=$1; local ks=("${!m[@]}"); echo "${ks[RANDOM % ${#ks[@]}]}"; }
  while [ ! -e "$w/stop" ]; do
    n=$((n + 1))
    local stmts="insert into rel_ledger (seq, amount) values ($n, $((n * 7 % 1000 + 1)));"
    local k="" nk="" op=$((RANDOM % 10)) dop=$((RANDOM % 4)) dv="" cnt=2
    [ ${#art[@]} -lt 5 ] && op=0
    case $op in
      0|1|2|3) k=$((500000 + n)); stmts+="insert into artikli (sifra, naziv, cena) values ($k, 'R $n', $((n % 1000)).50);" ;;
      4|5) k=$(pick art); stmts+="update artikli set naziv = 'U $n', cena = $((n % 1000)).25 where sifra = $k;" ;;
      6|7) k=$(pick art); nk=$((500000 + n)); stmts+="update artikli set sifra = $nk where sifra = $k;" ;;
      *) k=$(pick art); stmts+="delete from artikli where sifra = $k;" ;;
    esac
    # now and then a burst, so that a receiving step lasts long enough to be cut short
    if [ $((n % 150)) -eq 0 ]; then
      stmts+="insert into blagajna_stavke (iznos) select $n * 10000 + seq + 0.75 from seq_1_to_1000;"; cnt=$((cnt + 1000))
    fi
    case $dop in
      0) stmts+="insert into objekti (sifra, naziv, sifobj) values ($((1000 + n)), 'O $n', $n);"; cnt=$((cnt + 1)) ;;
      1) if [ ${#obj[@]} -gt 0 ]; then dv=$(pick obj); stmts+="update objekti set sifobj = $n where sifra = $dv;"; cnt=$((cnt + 1)); fi ;;
      2) if [ ${#obj[@]} -gt 3 ]; then dv=$(pick obj); stmts+="delete from objekti where sifra = $dv;"; cnt=$((cnt + 1)); fi ;;
      3) stmts+="insert into blagajna_stavke (iznos) values ($n.25);"; cnt=$((cnt + 1)) ;;
    esac
    if sql "$ZT_SITES_A_DB_SOCKET" -e "start transaction; $stmts commit;" 2>>"$w/errors.log"; then
      committed=$((committed + 1)); changes=$((changes + cnt))
      echo "$n $((n * 7 % 1000 + 1))" >> "$w/ledger"
      case $op in
        0|1|2|3) art[$k]="R $n	$((n % 1000)).50" ;;
        4|5) art[$k]="U $n	$((n % 1000)).25" ;;
        6|7) art[$nk]=${art[$k]}; unset "art[$k]" ;;
        *) unset "art[$k]" ;;
      esac
      if [ $((n % 150)) -eq 0 ]; then
        for ((i = 1; i <= 1000; i++)); do blg[$n-$i]="$((n * 10000 + i)).75"; done
      fi
      case $dop in
        0) obj[$((1000 + n))]="O $n	$n" ;;
        1) [ -n "$dv" ] && obj[$dv]="${obj[$dv]%%	*}	$n" ;;
        2) [ -n "$dv" ] && unset "obj[$dv]" ;;
        3) blg[$n]="$n.25" ;;
      esac
    else
      failed=$((failed + 1))
    fi
    sleep 0.05
  done
  for k in "${!art[@]}"; do printf '%s\t%s\n' "$k" "${art[$k]}"; done | sort -n > "$w/artikli"
  for k in "${!obj[@]}"; do printf '%s\t%s\n' "$k" "${obj[$k]}"; done | sort -n > "$w/objekti"
  for k in "${!blg[@]}"; do printf '%s\n' "${blg[$k]}"; done | sort -n > "$w/blagajna"
  echo "$committed $changes $failed" > "$w/done"
}
writer &
writer_pid=$!

kills_a=0; kills_b=0; kills_hub=0; cycle_failures=0
declare -A pidfile=([A]="$root/A/client.pid" [B]="$root/B/client.pid" [hub]="$root/hub/hub.pid")
# A step of a cycle as the logs show it: the kill waits for the line (6 s at most).
step_of() {  # VICTIM SITE -> "LOG<TAB>PATTERN" or nothing (a random moment then)
  local -a c=()
  case "$1$2" in
    AA) c=("A	kreiran uspešno" "A	^Fajl poslat na server") ;;
    BB) c=("B	^Obrada primljenih podataka \\.\\.\\." "B	^Primam fajl" "B	^Ekstrakovanje fajlova iz arhive") ;;
    hubA) c=("A	^## Server: prijem podataka" "A	^## Obrada fajla") ;;
    hubB) c=("B	^Primam fajl") ;;
  esac
  [ ${#c[@]} -gt 0 ] && printf '%s\n' "${c[RANDOM % ${#c[@]}]}"
}
wait_line() {  # LOG FROM_LINE PATTERN
  for _ in $(seq 1 300); do
    tail -n +"$2" "$1" 2>/dev/null | grep -qE "$3" && return 0
    sleep 0.02
  done
  return 1
}
# A's client runs an hour back while its clock is back (a kill and restart keeps it
# so): faketime's library preloaded itself, since the faketime command would wait for
# the client it leaves in the background.
clock_left=0
fakelib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
run_site() {
  if [ "$1" = A ] && [ "$clock_left" -gt 0 ]; then
    LD_PRELOAD=$fakelib FAKETIME=-1h FAKETIME_DONT_FAKE_MONOTONIC=1 sites run A
  else
    sites run "$1"
  fi
}
restart() {
  case $1 in
    A|B) run_site "$1" ;;
    hub) sites restart-hub ;;
  esac
}
# Odd archives planted on the server for B, listed by the hub among the real ones
# (same name form, the stamp of now; in B's own FTP folder, where the hub looks for
# what it lists, unless the sites share one account): not a zip, cut in half, a row of the wrong
# width, an entry in a folder (all refused whole, then quarantined after three
# cycles, where the "operator" below removes them), or junk only (taken, nothing
# applied). None of them may change a row at B.
planted=0; planted_kinds=""
plant_odd() {
  local kinds=(notzip cut width folder junk) kind stamp name entry
  kind=${kinds[planted % ${#kinds[@]}]}   # each kind in turn
  stamp=$(date +%Y%m%d%H%M%S)
  planted=$((planted + 1)); planted_kinds+=" $kind"
  name="PRIJEM_${ZT_SITES_B_DATABASE_ID}_${stamp}_0odd${planted}.ztz"
  entry="rep___${ZT_SITES_B_DATABASE_ID}_${ZT_SITES_B_REPLICATION_ID}_${ZT_SITES_DOVOZO_ID}_${db}_BUILD0_${stamp}\$\$artikli.txt"
  local drop=$ZT_SITES_FTP_HOME
  [ "$ZT_SITES_FTP_LOGIN" = shared ] || drop+="/$ZT_SITES_B_REPLICATION_ID"
  python3 - "$drop/$name" "$kind" "$entry" <<'PY' || return 1
import sys, zipfile
path, kind, entry = sys.argv[1:4]
if kind == "notzip":
    open(path, "wb").write(b"to nije zip arhiva\n")
    sys.exit(0)
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    if kind == "cut":
        z.writestr(entry, "".join("%d\tpola\t1.00\n" % (900000 + i) for i in range(5000)))
    elif kind == "width":
        z.writestr(entry, "999999\tsiroko\n")
    elif kind == "folder":
        z.writestr("podfolder/" + entry, "999999\tu folderu\n")
    else:
        z.writestr("procitaj.txt", "nije fajl izmena\n")
if kind == "cut":
    data = open(path, "rb").read()
    open(path, "wb").write(data[: len(data) // 2])
PY
  sites sql hub ztrephub -e "insert into data_outbox (name, ztliveid, replicationid, databaseid, livedatabase)
    values ('$name', '$ZT_SITES_DOVOZO_ID', '$ZT_SITES_B_REPLICATION_ID', $ZT_SITES_B_DATABASE_ID, '$db')"
}
# The operator at B: planted archives in quarantine are removed; a real one in
# quarantine is a fault of the run.
unplanted=0; real_quarantined=""
operator_at_b() {
  local f
  for f in "$ZT_SITES_B_DIR"/karantin/PRIJEM_*; do
    [ -e "$f" ] || continue
    case $f in
      *_0odd*) rm -f "$f"; unplanted=$((unplanted + 1)) ;;
      *) case " $real_quarantined " in *" ${f##*/} "*) ;; *) real_quarantined+=" ${f##*/}"; say "real archive quarantined at B: ${f##*/}" ;; esac ;;
    esac
  done
}
# A full work folder at a site for three of its cycles (set up between cycles, while
# the client waits): a tmpfs over it holding what it held, with 16 KiB free. At the
# end what the tmpfs holds then goes back to the folder, as on a disk that got room.
declare -A fulls=([A]=0 [B]=0)
full_on() {  # SITE
  [ "$(id -u)" = 0 ] || return 0
  local dir_var="ZT_SITES_${1}_DIR" dir stage used
  dir="${!dir_var}/ztrep"; stage="$root/full-$1"
  rm -rf "$stage"; mkdir -p "$dir" "$stage"; cp -a "$dir/." "$stage/"
  mount -t tmpfs -o size=64m tmpfs "$dir" 2>/dev/null || { rm -rf "$stage"; return 0; }
  cp -a "$stage/." "$dir/"; rm -rf "$stage"
  used=$(df -k --output=used "$dir" | tail -1)
  mount -o remount,size=$((used + 16))k "$dir" ||
    { umount "$dir"; say "full work folder at $1: the tmpfs could not shrink"; return 0; }
  full_dir[$1]=$dir; full_left[$1]=3; fulls[$1]=$((fulls[$1] + 1))
}
full_off() {  # SITE
  local dir=${full_dir[$1]-} stage="$root/full-$1"
  [ -n "$dir" ] || return 0
  rm -rf "$stage"; mkdir -p "$stage"; cp -a "$dir/." "$stage/"
  umount "$dir" || { say "full work folder at $1: umount failed"; return 1; }
  find "$dir" -mindepth 1 -delete; cp -a "$stage/." "$dir/"; rm -rf "$stage"
  unset "full_dir[$1]"; full_left[$1]=0
}
full_step() {  # SITE: before each of its cycles
  if [ "${full_left[$1]:-0}" -gt 0 ]; then
    full_left[$1]=$((full_left[$1] - 1)); [ "${full_left[$1]}" -eq 0 ] && full_off "$1"
  elif [ $((RANDOM % full_every)) -eq 0 ]; then
    full_on "$1"
  fi
}
# A's clock an hour back for three of its cycles: its client ends and starts again
# under faketime, and after them again under the true clock.
clock_windows=0
clock_step() {  # before each cycle of A
  if [ "$clock_left" -gt 0 ]; then
    clock_left=$((clock_left - 1))
    [ "$clock_left" -eq 0 ] && { sites halt A; run_site A || say "A did not start again on the true clock"; }
  elif [ $((RANDOM % clock_every)) -eq 0 ]; then
    [ -n "$fakelib" ] || return 0
    clock_left=3; clock_windows=$((clock_windows + 1))
    sites halt A; run_site A || say "A did not start with its clock back"
  fi
}
# B's MariaDB killed and started again while B receives: 0-0.4 s after unpacking
# began (the load into the shadow tables follows) or 0-90 ms into the replay.
db_restarts=0; db_mid_apply=0
restart_db_b() {  # CYCLE, FIRST LINE OF B'S LOG OF THIS CYCLE
  local steps=("^Ekstrakovanje fajlova iz arhive" "^Obrada primljenih podataka \\.\\.\\.") step at log="$root/B/client.log"
  step=${steps[RANDOM % ${#steps[@]}]}
  wait_line "$log" "$2" "$step" || return 0
  case $step in *Ekstrakovanje*) sleep "0.$((RANDOM % 5))" ;; *) sleep "0.0$((RANDOM % 10))" ;; esac
  at=$(wc -l < "$log")
  sites restart-db B >/dev/null || { say "cycle $1: B's MariaDB did not start again"; return 1; }
  db_restarts=$((db_restarts + 1))
  # cut short when the replay had not ended by the moment of the kill
  sed -n "$2,${at}p" "$log" | grep -q "^Obrada primljenih podataka završena" || db_mid_apply=$((db_mid_apply + 1))
  step=${step#^}; say "cycle $1 (B): B's MariaDB restarted after \"${step//\\/}\""
}
b_failed=0
# One column of a site's `status` row, found by its header name.
status_col() {
  sites status "$1" 2>/dev/null | awk -F'\t' -v db="$db" -v col="$2" \
    'NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) n = i; next } $1 == db && n { print $n }'
}
b_outcome() { status_col B outcome; }

started=$(date +%s)
say "seed $seed, $cycles cycles, a kill in about one cycle of $every"
for c in $(seq 1 "$cycles"); do
  s=$([ $((c % 2)) -eq 1 ] && echo A || echo B)
  victim=""
  if [ $((RANDOM % every)) -eq 0 ]; then
    case $((RANDOM % 3)) in 0) victim=A ;; 1) victim=B ;; *) victim=hub ;; esac
  fi
  step=""
  if [ -n "$victim" ] && [ $((RANDOM % 2)) -eq 0 ]; then step=$(step_of "$victim" "$s"); fi
  # a restart of B's MariaDB takes the place of a kill in that cycle
  db_restart=""
  if [ "$s" = B ] && [ $((RANDOM % db_every)) -eq 0 ]; then db_restart=1; victim=""; step=""; fi
  if [ "$s" = B ]; then
    [ $((RANDOM % plant_every)) -eq 0 ] && { plant_odd || say "cycle $c: planting failed"; }
  else
    clock_step
  fi
  full_step "$s"
  if [ -n "$step" ]; then step_log="$root/${step%%	*}/client.log"; step_from=$(( $(wc -l < "$step_log") + 1 )); fi
  b_from=$(( $(wc -l < "$root/B/client.log") + 1 ))
  sites sync "$s" > "$root/sync.log" 2>&1 &
  sync_pid=$!
  [ -n "$db_restart" ] && restart_db_b "$c" "$b_from"
  if [ -n "$victim" ]; then
    if [ -n "$step" ]; then
      # right at a step: just exported, just uploaded, while the hub or B applies
      wait_line "$step_log" "$step_from" "${step#*	}" || true
    else
      # somewhere in the cycle: at once, while it logs in, exports or applies
      sleep "$((RANDOM % 30 / 10)).$((RANDOM % 10))"
    fi
    if [ -f "${pidfile[$victim]}" ] && kill -KILL "$(cat "${pidfile[$victim]}")" 2>/dev/null; then
      case $victim in A) kills_a=$((kills_a + 1)) ;; B) kills_b=$((kills_b + 1)) ;; hub) kills_hub=$((kills_hub + 1)) ;; esac
      say "cycle $c ($s): killed $victim${step:+ at \"${step#*	}\"}"
      # the sync waits for a cycle of the client just killed: no use waiting
      [ "$victim" = "$s" ] && kill "$sync_pid" 2>/dev/null
      for _ in $(seq 1 50); do kill -0 "$(cat "${pidfile[$victim]}")" 2>/dev/null || break; sleep 0.1; done
      restart "$victim" || say "cycle $c: $victim did not start again"
    fi
  fi
  if ! wait "$sync_pid" && [ "$victim" != "$s" ]; then
    cycle_failures=$((cycle_failures + 1))
    say "cycle $c ($s): no cycle ended: $(tail -1 "$root/sync.log")"
  fi
  if [ "$s" = B ]; then
    [ "$(b_outcome)" = failed ] && b_failed=$((b_failed + 1))
    operator_at_b
  fi
  [ $((c % 10)) -eq 0 ] && say "cycle $c: $(wc -l < "$root/writer/ledger" 2>/dev/null || echo 0) transactions written"
done
full_off A; full_off B
if [ "$clock_left" -gt 0 ]; then clock_left=0; sites halt A; run_site A || say "A did not start again on the true clock"; fi
touch "$root/writer/stop"
wait "$writer_pid"; writer_pid=""
read -r committed changes failed < "$root/writer/done"
say "writer stopped: $committed transactions ($changes changes), $failed failed"

# Settle: cycles A then B until A has nothing waiting and B holds what the writer wrote.
# A hub killed in the middle of a site's data work leaves that site's lease in the
# catalog until it runs out (120 s): until then the hub answers A "busy".
waiting() { sites status "$1" 2>/dev/null | awk -F'\t' -v db="$db" '$1 == db { print $2 }'; }
record_at() {  # SOCKET: the writer's rows as that site holds them
  echo "artikli"; sql "$1" -e "select sifra, naziv, cena from artikli where sifra >= 500000 order by sifra"
  echo "objekti"; sql "$1" -e "select sifra, naziv, sifobj from objekti where sifra > 1000 order by sifra"
  echo "blagajna_stavke"; sql "$1" -e "select iznos from blagajna_stavke order by iznos"
  echo "ledger"; sql "$1" -e "select count(*), count(distinct seq), coalesce(sum(amount), 0) from rel_ledger"
}
{
  echo "artikli"; cat "$root/writer/artikli"
  echo "objekti"; cat "$root/writer/objekti"
  echo "blagajna_stavke"; cat "$root/writer/blagajna"
  echo "ledger"; awk '{ n++; s += $2 } END { printf "%d\t%d\t%d\n", n, n, s }' "$root/writer/ledger"
} > "$root/expected"
settle=0
settle_from=$(date +%s)
while [ $(( $(date +%s) - settle_from )) -lt 300 ]; do
  settle=$((settle + 1))
  sites sync A > "$root/sync.log" 2>&1 || say "settling: A's cycle did not end"
  sites sync B > "$root/sync.log" 2>&1 || say "settling: B's cycle did not end"
  operator_at_b
  w=$(waiting A)
  record_at "$ZT_SITES_B_DB_SOCKET" > "$root/at-B"
  [ "${w:-x}" = 0 ] && cmp -s "$root/expected" "$root/at-B" && break
done
settled_in=$(( $(date +%s) - settle_from ))
record_at "$ZT_SITES_A_DB_SOCKET" > "$root/at-A"
record_at "$ZT_SITES_B_DB_SOCKET" > "$root/at-B"
elapsed=$(( $(date +%s) - started ))

verdict=PASS
sites checksum > "$root/checksum" 2>&1 || verdict=FAIL
[ -n "$real_quarantined" ] && verdict=FAIL
b_quarantined=$(status_col B quarantined)
[ "${b_quarantined:-0}" = 0 ] || verdict=FAIL
diff "$root/expected" "$root/at-A" > "$root/diff-A" || verdict=FAIL
diff "$root/expected" "$root/at-B" > "$root/diff-B" || verdict=FAIL
# Rows kept as failed, of every database the site receives (one table per server).
failed_rows() {  # SOCKET
  local n
  n=$(mariadb --no-defaults --socket="$1" -uroot -N -B -e "select count(*) from information_schema.tables
    where table_schema='ztreplication' and table_name='rep_failed'") || { echo "?"; return; }
  [ "$n" = 0 ] && { echo 0; return; }
  mariadb --no-defaults --socket="$1" -uroot -N -B -e "select count(*) from ztreplication.rep_failed" || echo "?"
}
failed_a=$(failed_rows "$ZT_SITES_A_DB_SOCKET"); failed_b=$(failed_rows "$ZT_SITES_B_DB_SOCKET")
[ "$failed_a" = 0 ] && [ "$failed_b" = 0 ] || verdict=FAIL
# `status` when all is done: nothing waiting, received, kept or held, the last cycle ok
# and no failure in a row; the columns that are not so are named.
status_faults() {  # SITE
  sites status "$1" 2>/dev/null | awk -F'\t' -v db="$db" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == db { seen = 1
      split("waiting received kept archives quarantined failures", zero, " ")
      for (k in zero) if ($col[zero[k]] != "0") bad = bad " " zero[k] "=" $col[zero[k]]
      if ($col["outcome"] != "ok") bad = bad " outcome=" $col["outcome"]
      if ($col["state"] != "running") bad = bad " state=" $col["state"]
      if ($col["last_ok"] == "-") bad = bad " last_ok=-" }
    END { if (!seen) bad = " no row"; print substr(bad, 2) }'
}
status_a=$(status_faults A); status_b=$(status_faults B)
[ -z "$status_a" ] && [ -z "$status_b" ] || verdict=FAIL
# A's archives in the order they were sent (the time they reached the archive folder)
# against their names' stamps: a clock set back must never let a later archive go
# under an earlier name.
stamps_back=$(ls -tr "$ZT_SITES_A_DIR/arch" 2>/dev/null | grep '^DOVOZO_' |
  awk '{ if (NR > 1 && $0 < prev) n++; prev = $0 } END { print n + 0 }')
[ "$stamps_back" = 0 ] || verdict=FAIL
echo
echo "reliability run: seed $seed"
echo "  cycles under load  $cycles (+$settle settling rounds of A and B, ${settled_in} s), cycles not ended $cycle_failures"
echo "  kills              client A $kills_a, client B $kills_b, hub $kills_hub"
echo "  MariaDB restarts   at B $db_restarts, $db_mid_apply of them before the replay ended"
echo "  odd archives at B  $planted planted (${planted_kinds# }), $unplanted removed from quarantine by the operator"
echo "  full work folder   windows of three cycles: A ${fulls[A]}, B ${fulls[B]}$([ "$(id -u)" = 0 ] || echo ' (skipped: not root)')"
echo "  clock back at A    $clock_windows windows of three cycles; archives sent out of name order: $stamps_back"
echo "  B cycles failed    $b_failed (said so by status), real archives quarantined: ${real_quarantined:-none}"
echo "  written at A       $committed transactions, $changes row changes ($failed failed, not counted)"
# Rows as the logs count them: what the hub took in from A, what B applied. More than
# written means rows went round twice (harmless only where a kill cut a step short).
hub_rows=$(awk '/^## Obrada zavrsena: [0-9]+ slogova/ { n += $4 } END { print n + 0 }' "$root/A/client.log")
b_rows=$(awk '/^Obrađeno [0-9]+ slogova/ { last = $2 } /^Obrada primljenih podataka završena\./ { n += last; last = 0 }
  END { print n + 0 }' "$root/B/client.log")
echo "  time               ${elapsed} s"
echo "  rows by the logs   hub took $hub_rows from A, B applied $b_rows"
echo "  tables             $(grep -c 'same$' "$root/checksum") agree, $(grep -c 'DIFFERENT$' "$root/checksum") differ"
echo "  writer's record    A $([ -s "$root/diff-A" ] && echo differs || echo matches), B $([ -s "$root/diff-B" ] && echo differs || echo matches)"
echo "  rep_failed rows    A $failed_a, B $failed_b"
echo "  status at the end  A ${status_a:-sane}, B ${status_b:-sane}"
echo "  verdict            $verdict"
if [ "$verdict" != PASS ]; then
  grep DIFFERENT "$root/checksum" || true
  head -20 "$root/diff-A" "$root/diff-B"
  echo "logs under $root (A/client.log, B/client.log, hub/hub.log)"
  exit 1
fi
