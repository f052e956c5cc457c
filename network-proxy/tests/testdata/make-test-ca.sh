#!/bin/sh
# Makes the test certificate authorities of the interception tests with the
# openssl command line: ca.pem/ca.key (ECDSA P-256) and rsa-ca.pem/rsa-ca.key
# (RSA 2048). For tests only; the keys are committed on purpose.
set -eu
cd "$(dirname "$0")"
ca_extensions="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
# shellcheck disable=SC2086
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 36500 \
  -subj "/CN=qv-sandbox-exec test CA" -keyout ca.key -out ca.pem $ca_extensions
# shellcheck disable=SC2086
openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 36500 \
  -subj "/CN=qv-sandbox-exec test RSA CA" -keyout rsa-ca.key -out rsa-ca.pem $ca_extensions
