#!/usr/bin/env bash
# Starts or stops a private MariaDB server: own datadir, port and socket, never the
# system service. The user `oper` gets ALL on *.* with the password given.
#   scripts/mariadb.sh start DIR PORT PASSWORD
#   scripts/mariadb.sh stop DIR
# ZT_MARIADB_EXTRA_ARGS adds server options (space-separated).
set -euo pipefail
cmd=${1:?start|stop}; dir=${2:?folder}
mkdir -p "$dir"; dir=$(cd "$dir" && pwd)
sock="$dir/mysql.sock"; pidf="$dir/mysqld.pid"
case "$cmd" in
start)
  port=${3:?port}; pass=${4-}
  if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then
    echo "mariadb already running in $dir"; exit 0
  fi
  # A port another program holds would make the server fail after its whole start-up.
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "mariadb: port $port is already in use by another program." >&2
    echo "  What to do: choose another port base (ZT_TEST_PORT_BASE, ZT_SITES_PORT_BASE or ZT_DEMO_PORT_BASE," >&2
    echo "  whichever started this) or end the program on port $port, then run again." >&2
    exit 1
  fi
  # Its own folder for temporary files, for the install step as for the server:
  # several private servers (and whatever else cleans /tmp) must never meet over
  # one another's scratch files in the system's shared temporary folder.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"   # what a failed install left
    if ! TMPDIR="$dir/tmp" mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --tmpdir="$dir/tmp" --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1; then
      echo "mariadb-install-db failed; its log ($dir/install.log) ends:" >&2
      tail -20 "$dir/install.log" >&2
      rm -rf "$dir/data"
      echo "  What to do: check that the disk has room (df -h $dir) and run again; the half-made data folder was removed." >&2
      exit 1
    fi
  fi
  extra=(--tmpdir="$dir/tmp")
  [ -n "${ZT_MARIADB_NO_AIO-}" ] && extra+=(--innodb-use-native-aio=0)
  # more server options, space-separated (e.g. a binary log for a replica)
  [ -n "${ZT_MARIADB_EXTRA_ARGS-}" ] && read -r -a more <<<"$ZT_MARIADB_EXTRA_ARGS" && extra+=("${more[@]}")
  TMPDIR="$dir/tmp" mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" \
    --pid-file="$pidf" --log-error="$dir/error.log" --bind-address=127.0.0.1 \
    --port="$port" --secure-file-priv= --local-infile=1 \
    --character-set-server=utf8 --collation-server=utf8_general_ci \
    --innodb-buffer-pool-size=64M "${extra[@]}" >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$sock" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! mariadb-admin --no-defaults --socket="$sock" ping >/dev/null 2>&1; then
    echo "mariadb did not start within 30 s; its log ($dir/error.log) ends:" >&2
    tail -20 "$dir/error.log" >&2 || true
    if grep -qi "io_uring\|native aio\|io_setup" "$dir/error.log" 2>/dev/null; then
      echo "  What to do: this machine refuses the server's native I/O; run again with ZT_MARIADB_NO_AIO=1." >&2
    elif grep -qi "address already in use" "$dir/error.log" 2>/dev/null; then
      echo "  What to do: port $port was taken meanwhile; choose another port base and run again." >&2
    else
      echo "  What to do: if the log names a damaged or foreign data folder, remove $dir and run again" >&2
      echo "  (a fresh one is made); on a busy machine simply run again." >&2
    fi
    exit 1
  fi
  esc=${pass//\\/\\\\}; esc=${esc//\'/\\\'}
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'oper'@'localhost' IDENTIFIED BY '$esc';
CREATE USER IF NOT EXISTS 'oper'@'127.0.0.1' IDENTIFIED BY '$esc';
ALTER USER 'oper'@'localhost' IDENTIFIED BY '$esc';
ALTER USER 'oper'@'127.0.0.1' IDENTIFIED BY '$esc';
GRANT ALL ON *.* TO 'oper'@'localhost' WITH GRANT OPTION;
GRANT ALL ON *.* TO 'oper'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  echo "mariadb running: port $port socket $sock"
  ;;
stop)
  if [ -f "$pidf" ]; then
    pid=$(cat "$pidf")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  ;;
*) echo "usage: $0 start|stop DIR [PORT PASSWORD]" >&2; exit 2 ;;
esac
