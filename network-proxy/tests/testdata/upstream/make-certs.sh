#!/usr/bin/env bash
# Makes the upstream client's test CA and server certificates (committed; run
# again only to renew them). origin.pem names localhost, 127.0.0.1 and
# origin.example (a public-looking name the in-test proxies map to loopback);
# wrong-name.pem names only elsewhere.example.
set -euo pipefail
cd "$(dirname "$0")"
days=3650
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=qv upstream test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
issue() {
  local name=$1 san=$2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days $days \
    -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san")
  rm -f "$name.csr"
}
issue origin "DNS:localhost,IP:127.0.0.1,DNS:origin.example"
issue wrong-name "DNS:elsewhere.example"
rm -f ca.srl ca.key
