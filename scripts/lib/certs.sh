#!/usr/bin/env bash
# A throw-away certificate authority and one server certificate signed by it, for
# the private servers of the tests and the demo (never for a real deployment):
#   scripts/lib/certs.sh DIR NAMES
# NAMES are the server's subject alternative names, e.g. "IP:127.0.0.1,DNS:localhost".
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key (keys mode 0600),
# EC P-256 keys, valid from two days back (a site whose clock runs behind, as it does
# for an hour at the change from summer time, still accepts them) to 30 days from now.
# Existing files are replaced.
set -euo pipefail
dir=${1:?folder}; names=${2:?subject alternative names}
mkdir -p "$dir"; chmod 0700 "$dir"
umask 077
cd "$dir"
rm -f ca.pem ca.key server.pem server.key server.csr ca.srl ext.cnf
cat > ext.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Tarvonik throw-away test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $names
authorityKeyIdentifier = keyid
CNF
back=()
command -v faketime >/dev/null && back=(faketime -f -2d)
# Each step is tried three times (a step was seen failing once on a machine under heavy
# load); what it said goes to standard error when the third try fails too.
step() {
  local try
  for try in 1 2 3; do
    "$@" 2>step.err && return 0
    sleep 1
  done
  echo "certs.sh: failed: $*" >&2; cat step.err >&2
  return 1
}
step "${back[@]}" openssl req -x509 -new -config ext.cnf -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca.key -out ca.pem -days 32
step openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj "/CN=ztrephub test server"
serial=$(openssl rand -hex 8)
step "${back[@]}" openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$serial" -days 32 \
  -extfile ext.cnf -extensions server -out server.pem
rm -f server.csr ext.cnf step.err
chmod 0644 ca.pem server.pem
