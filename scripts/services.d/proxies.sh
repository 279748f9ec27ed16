#!/usr/bin/env bash
# Private proxies for the command-channel tests, all on 127.0.0.1:
#   BASE+40 dante, no authentication (SOCKS 4 and SOCKS 5)
#   BASE+41 dante, SOCKS 5 user name/password (checked against a system user)
#   BASE+42 tinyproxy, HTTP CONNECT, no authentication
#   BASE+43 tinyproxy, HTTP CONNECT with Basic authentication
# dante's user name method checks system accounts, so a dedicated locked-down
# system user (no home, no shell) is created once for it: zt-proxytest.
#   scripts/services.d/proxies.sh start|stop ROOT BASE
set -euo pipefail
cmd=${1:?start|stop}; root=${2:?folder}; base=${3:?base}
dir="$root/proxies"; mkdir -p "$dir"
user=zt-proxytest
pass=zt-proxy-pw1
p_socks=$((base + 40)); p_socks_auth=$((base + 41)); p_http=$((base + 42)); p_http_auth=$((base + 43))

stop_pid() {
  local f=$1
  if [ -f "$f" ]; then
    local pid; pid=$(cat "$f")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$f"
  fi
}

wait_port() {
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "proxy on port $1 did not start" >&2; return 1
}

dante_conf() {  # file port method
  cat > "$1" <<CONF
logoutput: $dir/danted-$2.log
internal: 127.0.0.1 port = $2
external: 127.0.0.1
clientmethod: none
socksmethod: $3
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }
CONF
}

tinyproxy_conf() {  # file port [auth]
  {
    echo "Port $2"
    echo "Listen 127.0.0.1"
    echo "Timeout 600"
    echo "MaxClients 50"
    echo "Allow 127.0.0.1"
    echo "LogFile \"$dir/tinyproxy-$2.log\""
    echo "LogLevel Info"
    echo "DisableViaHeader Yes"
    if [ -n "${3-}" ]; then echo "BasicAuth $user $pass"; fi
  } > "$1"
}

case "$cmd" in
start)
  if ! id "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  fi
  echo "$user:$pass" | chpasswd
  dante_conf "$dir/danted-open.conf" "$p_socks" none
  dante_conf "$dir/danted-auth.conf" "$p_socks_auth" username
  tinyproxy_conf "$dir/tinyproxy-open.conf" "$p_http"
  tinyproxy_conf "$dir/tinyproxy-auth.conf" "$p_http_auth" auth
  for n in open auth; do
    stop_pid "$dir/danted-$n.pid"
    danted -f "$dir/danted-$n.conf" -p "$dir/danted-$n.pid" -N 1 >"$dir/danted-$n.out" 2>&1 &
    stop_pid "$dir/tinyproxy-$n.pid"
    tinyproxy -d -c "$dir/tinyproxy-$n.conf" >"$dir/tinyproxy-$n.out" 2>&1 &
    echo $! > "$dir/tinyproxy-$n.pid"
  done
  for p in $p_socks $p_socks_auth $p_http $p_http_auth; do wait_port "$p"; done
  {
    echo "export ZT_TEST_SOCKS_PORT='$p_socks'"
    echo "export ZT_TEST_SOCKS_AUTH_PORT='$p_socks_auth'"
    echo "export ZT_TEST_HTTP_PROXY_PORT='$p_http'"
    echo "export ZT_TEST_HTTP_PROXY_AUTH_PORT='$p_http_auth'"
    echo "export ZT_TEST_PROXY_USER='$user'"
    echo "export ZT_TEST_PROXY_PASSWORD='$pass'"
  } >> "$root/env.sh"
  ;;
stop)
  for n in open auth; do
    stop_pid "$dir/danted-$n.pid"
    stop_pid "$dir/tinyproxy-$n.pid"
  done
  ;;
esac
