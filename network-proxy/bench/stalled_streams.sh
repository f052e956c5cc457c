#!/usr/bin/env bash
# What HTTP/2 answers that their client never reads cost the proxy: nginx
# over TLS with HTTP/2 as the origin, the proxy in limited mode (every tunnel
# intercepted), pinned as common.sh says; qv_network_proxy_stalled_streams
# opens CONNECTIONS intercepted HTTP/2 tunnels that each ask for STREAMS
# answers of SIZE_MIB MiB at once and read none of them, and prints the
# proxy's resident memory with them (per client connection and per stream),
# another client's GET beside them, and the memory once they have left.
#   network-proxy/bench/stalled_streams.sh [BUILD_DIR...]
# ORIGIN_HTTP=1.1 has the origin speak HTTP/1.1 only, so that each stalled
# stream has an upstream connection of its own.
# With several build folders (say one of the code before a change and one
# after), each runs its own harness in turn. The load client is taken from
# the first folder that has it. Needs nginx, openssl, taskset and builds with
# QV_BUILD_BENCH=ON and tests on (for the harness). Not run in CI.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build)
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nginx openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
load=
for build in "${builds[@]}"; do
  [[ -x $build/network-proxy/qv-proxy-harness ]] ||
    { echo "build $build/network-proxy/qv-proxy-harness first" >&2; exit 1; }
  [[ -n $load || ! -x $build/network-proxy/qv_network_proxy_stalled_streams ]] ||
    load=$build/network-proxy/qv_network_proxy_stalled_streams
done
[[ -n $load ]] || { echo "build qv_network_proxy_stalled_streams in one of the folders first" >&2; exit 1; }

CONNECTIONS=${CONNECTIONS:-20}
STREAMS=${STREAMS:-100}
SIZE_MIB=${SIZE_MIB:-64}
. network-proxy/bench/common.sh

make_origin_cert
mkdir -p "$work/www"
truncate -s "$((SIZE_MIB << 20))" "$work/www/file"
head -c 1024 /dev/urandom > "$work/www/1k"
origin_port=$(free_port)
http2=" http2"
[[ ${ORIGIN_HTTP:-2} == 2 ]] || http2=
start_nginx "server { listen 127.0.0.1:$origin_port ssl$http2; ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key; root $work/www; }"
wait_port "$origin_port"

status=0
for build in "${builds[@]}"; do
  harness=$build/network-proxy/qv-proxy-harness
  start_harness "{\"enabled\": true, \"mode\": \"limited\", \"allow_local_binding\": true,
    \"domains\": {\"allow\": [\"*\"]}, \"threads\": $PROXY_THREADS, \"socks5\": false,
    \"mitm\": {\"ca_cert\": \"$testdata/ca.pem\", \"ca_key\": \"$testdata/ca.key\",
               \"root_store\": \"$testdata/ca.pem\"}}"
  wait_port "$harness_http_port"
  harness_pid=${pids[-1]}
  echo "== $build (load $(cut -d' ' -f1-3 /proc/loadavg); proxy on cores $PROXY_CORES with $PROXY_THREADS threads)"
  $PIN "$CLIENT_CORES" "$load" "$harness_http_port" "127.0.0.1:$origin_port" "$testdata/ca.pem" /file \
    "$CONNECTIONS" "$STREAMS" "$harness_pid" || status=1
  kill "$harness_pid"
  wait "$harness_pid" 2>/dev/null || true
  unset 'pids[-1]'  # reaped: no longer ours to end
done
exit "$status"
