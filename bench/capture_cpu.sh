#!/usr/bin/env bash
# Server CPU per captured row, in transactions of many rows: a stored procedure
# inserts N rows in one transaction into tables that differ only in their triggers,
# and the private MariaDB's own CPU time (utime+stime of mariadbd) is read around
# each call. CPU time moves far less with the load of a shared machine than wall
# time, which makes the triggers' cost visible where capture_bench's rates scatter.
#   plain    no trigger
#   block    the key-range trigger as the client installs it (a block: condition,
#            then the assignment from the site's sequence)
#   assign   the same as one assignment, no block (tried: it saves nothing measurable)
#   shadow   the capture trigger alone (the shadow insert)
#   full_*   both, as a prepared send table has them: the key-range trigger (block /
#            assign) and the capture trigger
# The kinds take turns in every round. Usage (servers of the tests running):
#   source build/test-env/env.sh && bash bench/capture_cpu.sh [rows] [rounds]
set -euo pipefail
rows=${1:-20000}; rounds=${2:-5}
: "${ZT_TEST_DB_SOCKET:?source build/test-env/env.sh first}"
pid=$(cat "$ZT_TEST_DB_DIR/mysqld.pid")
sql() { mariadb --no-defaults -S "$ZT_TEST_DB_SOCKET" -uroot "$@"; }
db=bench_capture_cpu; shadow=SYN_7_bench_capture_cpu
seq=$shadow.\`#key\`
cond='isnull(@pecav) or ifnull(NEW.`id`,0)=0'
block() { printf 'create trigger `k_%s` before insert on `%s` for each row\nbegin\nif %s then\nset NEW.`id`=nextval(%s);\nend if; \nend//\n' "$1" "$1" "$cond" "$seq"; }
assign() { printf 'create trigger `k_%s` before insert on `%s` for each row\nset NEW.`id`=if(%s, nextval(%s), NEW.`id`);//\n' "$1" "$1" "$cond" "$seq"; }
capture() {
  printf 'create trigger `c_%s` after insert on `%s` for each row\nbegin\nif 1 then\nif isnull(@pecav) then \n' "$1" "$1"
  printf ' insert into %s.`%s` ( `id`,`name`,`qty`,`rep_old_id`,`rep_sync_id`,`rep_action`,`rep_sync_databaseid`) values (NEW.`id`,NEW.`name`,NEW.`qty`,NEW.`id`, null, '"'I'"',7); end if;\nend if; end//\n' "$shadow" "$1"
}
kinds=(plain block assign shadow full_block full_assign)
{
  echo "drop database if exists $db; drop database if exists $shadow; create database $db; create database $shadow;"
  echo "create sequence $seq start with 7000000001 minvalue 7000000001 maxvalue 7100000000 cache 1000 nocycle;"
  echo "use $db;"
  for k in "${kinds[@]}"; do
    echo "create table $k (id bigint(20) not null auto_increment primary key, name varchar(50), qty int);"
    echo "create table $shadow.$k (id bigint(20) not null, name varchar(50), qty int, rep_old_id bigint(20) not null, rep_sync_id bigint(20) not null auto_increment primary key, rep_action char(1) not null, rep_sync_databaseid bigint(20) default 7);"
  done
  echo "delimiter //"
  block block; assign assign; capture shadow
  block full_block; capture full_block; assign full_assign; capture full_assign
  cat <<'SQL'
create procedure ins(t varchar(20), n int)
begin
  declare i int default 0;
  set @s = concat('insert into ', t, ' (name, qty) values (''item'', ?)');
  prepare st from @s;
  start transaction;
  while i < n do set @q = i; execute st using @q; set i = i + 1; end while;
  commit;
  deallocate prepare st;
end//
SQL
  echo "delimiter ;"
} | sql
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
declare -A cpu
for ((r = 0; r < rounds; r++)); do
  for k in "${kinds[@]}"; do
    t0=$(ticks); sql "$db" -e "call ins('$k', $rows)"; t1=$(ticks)
    cpu[$k]+="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v n="$rows" 'BEGIN { printf "%.1f", (b - a) * 1e6 / hz / n }') "
    sql "$db" -e "truncate table $k; truncate table $shadow.$k"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $rows rows per call, $rounds rounds; server CPU µs per row (each round)"
for k in "${kinds[@]}"; do printf '%-12s %s\n' "$k" "${cpu[$k]}"; done
sql -e "drop database $db; drop database $shadow"
