#!/bin/sh
# Makes the test certificate authorities of the interception tests with the
# openssl command line: ca.pem/ca.key (ECDSA P-256), rsa-ca.pem/rsa-ca.key
# (RSA 2048), p384-ca.pem/p384-ca.key (ECDSA P-384) and p521-ca.pem/
# p521-ca.key (ECDSA P-521). With arguments, only the named ones (ca, rsa-ca,
# p384-ca, p521-ca). For tests only; the keys are committed on purpose.
set -eu
cd "$(dirname "$0")"
ca_extensions="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"

# make STEM SUBJECT KEY-OPTIONS... : a self-signed authority in STEM.pem/STEM.key.
make() {
  stem=$1 subject=$2
  shift 2
  # shellcheck disable=SC2086
  openssl req -x509 -new "$@" -nodes -days 36500 -subj "/CN=$subject" -keyout "$stem.key" -out "$stem.pem" \
    $ca_extensions
}

[ $# -gt 0 ] || set -- ca rsa-ca p384-ca p521-ca
for stem in "$@"; do
  case $stem in
    ca) make ca "qv-sandbox-exec test CA" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 ;;
    rsa-ca) make rsa-ca "qv-sandbox-exec test RSA CA" -newkey rsa:2048 -sha256 ;;
    p384-ca) make p384-ca "qv-sandbox-exec test P-384 CA" -newkey ec -pkeyopt ec_paramgen_curve:P-384 -sha384 ;;
    p521-ca) make p521-ca "qv-sandbox-exec test P-521 CA" -newkey ec -pkeyopt ec_paramgen_curve:P-521 -sha512 ;;
    *) echo "unknown authority: $stem" >&2; exit 2 ;;
  esac
done
