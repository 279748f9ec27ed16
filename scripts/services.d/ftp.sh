#!/usr/bin/env bash
# Private pure-ftpd for the exchange tests and the demo, on 127.0.0.1:
#   BASE+44 control port, passive data ports BASE+50 .. BASE+59 (loopback only)
#   (the demo sets ZT_FTP_PORT and ZT_FTP_PASSIVE=LO:HI instead, and may set
#   ZT_FTP_ADDRESS to another loopback address)
# One virtual user (pure-pw, puredb in ROOT/ftp) whose home is ROOT/ftp-home: the
# shared account of the original layout; no system service, no system account of
# its own (files belong to nobody).
# Per-site logins: every other login is answered by a hub (pure-authd runs
# `ztrephub --config HUB.INI ftp-auth`): the hub registered in ROOT/ftp/auth-hub
# (two lines: the ztrephub program and its configuration; none registered: no
# per-site login). Each site is shut into its own folder under ROOT/ftp-sites.
# With ZT_FTP_TLS_CERT and ZT_FTP_TLS_KEY (PEM files) the server speaks explicit TLS
# ("AUTH TLS"): only that (login and data connections encrypted), or with
# ZT_FTP_TLS_ONLY=0 plain logins too (the tests compare both); without them, plain.
#   scripts/services.d/ftp.sh start|stop ROOT BASE
set -euo pipefail
cmd=${1:?start|stop}; root=${2:?folder}; base=${3:?base}
dir="$root/ftp"; home="$root/ftp-home"
mkdir -p "$dir"
user=zt-ftptest
pass=${ZT_TEST_FTP_PASSWORD:-zt-ftp-pw1}
port=${ZT_FTP_PORT:-$((base + 44))}
addr=${ZT_FTP_ADDRESS:-127.0.0.1}
pasv=${ZT_FTP_PASSIVE:-$((base + 50)):$((base + 59))}
pidf="$dir/pure-ftpd.pid"
sites="$root/ftp-sites"
authpidf="$dir/pure-authd.pid"

stop_pid() {
  if [ -f "$pidf" ]; then
    local pid; pid=$(cat "$pidf")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidf"
  fi
}

# pure-authd and the program it runs for each login it is asked about.
start_authd() {
  stop_authd
  mkdir -p "$sites"; chmod 0755 "$sites"
  cat > "$dir/auth-program" <<PROGRAM
#!/bin/sh
# Answers one FTP login through the registered hub; none registered: not ours.
reg='$dir/auth-hub'
if [ -r "\$reg" ]; then
  { read -r bin; read -r cfg; } < "\$reg"
  [ -x "\$bin" ] && [ -r "\$cfg" ] && exec "\$bin" --config "\$cfg" ftp-auth
fi
printf 'auth_ok:0\nend\n'
PROGRAM
  chmod 0700 "$dir/auth-program"
  rm -f "$dir/authd.sock"
  pure-authd -s "$dir/authd.sock" -r "$dir/auth-program" >>"$dir/pure-authd.out" 2>&1 &
  echo $! > "$authpidf"
  for _ in $(seq 1 50); do [ -S "$dir/authd.sock" ] && return 0; sleep 0.1; done
  echo "pure-authd did not start" >&2; return 1
}
stop_authd() {
  if [ -f "$authpidf" ]; then
    local pid; pid=$(cat "$authpidf")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$authpidf" "$dir/authd.sock"
  fi
}

wait_port() {
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/$addr/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "pure-ftpd on port $1 did not start" >&2; return 1
}

case "$cmd" in
start)
  stop_pid
  mkdir -p "$home"
  # the virtual user runs as nobody: it must create and delete files here,
  # and the hub (another user) too
  chown nobody:nogroup "$home"; chmod 0777 "$home"
  rm -f "$dir/passwd" "$dir/passwd.pdb"
  # pure-pw's own hash (argon2id, many passes) costs seconds at every login, several
  # per cycle; a private loopback server takes a SHA-512 crypt hash instead.
  salt=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  hash=$(ZT_PW=$pass ZT_SALT=$salt perl -e 'print crypt($ENV{ZT_PW}, "\$6\$$ENV{ZT_SALT}\$")')
  case "$hash" in '$6$'*) ;; *) echo "no SHA-512 crypt here" >&2; exit 1 ;; esac
  (umask 077; printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$user" "$hash" "$(id -u nobody)" \
    "$(getent group nogroup | cut -d: -f3)" "$home" > "$dir/passwd")
  pure-pw mkdb "$dir/passwd.pdb" -f "$dir/passwd"
  # -Y 3: TLS required for the login and every data connection, -Y 1: TLS or plain;
  # -2 certificate,key
  tls_args=()
  if [ -n "${ZT_FTP_TLS_CERT-}" ]; then
    level=3; [ "${ZT_FTP_TLS_ONLY:-1}" = 0 ] && level=1
    tls_args=(-Y "$level" -2 "$ZT_FTP_TLS_CERT,${ZT_FTP_TLS_KEY:?}")
  fi
  start_authd
  # -l the shared account first, then the hub's per-site logins,
  # -E no anonymous, -A chroot, -H no DNS, -p/-P passive on loopback,
  # -g pid file, -U umask (files readable by the hub), -O log
  pure-ftpd -S "$addr,$port" -l "puredb:$dir/passwd.pdb" -l "extauth:$dir/authd.sock" -E -A -H \
    -p "$pasv" -P "$addr" -g "$pidf" -U 113:002 "${tls_args[@]}" \
    >"$dir/pure-ftpd.out" 2>&1 &
  echo $! > "$pidf"
  wait_port "$port"
  {
    echo "export ZT_TEST_FTP_PORT='$port'"
    echo "export ZT_TEST_FTP_USER='$user'"
    echo "export ZT_TEST_FTP_PASSWORD='$pass'"
    echo "export ZT_TEST_FTP_HOME='$home'"
    echo "export ZT_TEST_FTP_SITES='$sites'"
    echo "export ZT_TEST_FTP_AUTH_HUB='$dir/auth-hub'"
  } >> "$root/env.sh"
  ;;
stop)
  stop_pid
  stop_authd
  ;;
esac
