#!/usr/bin/env bash
# Intercepted HTTPS through CONNECT: the proxy (qv-proxy-harness with
# interception in limited mode) beside mitmdump, in one run, against the same
# local nginx HTTPS origin, pinned as common.sh says (ours with as many
# threads as PROXY_CORES has cores).
#   network-proxy/bench/mitm_compare.sh [BUILD_DIR]
# Needs nginx, mitmdump (Debian package mitmproxy), openssl, taskset and a
# build with QV_BUILD_BENCH=ON and tests on (for the harness). Not run in CI:
# numbers depend on the machine. With BASELINE_HARNESS set to another build's
# qv-proxy-harness, that build is measured too, as "ours-base", in the same
# run (a before/after comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_mitm_load
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nginx mitmdump openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }

DURATION=${DURATION:-4}
CLIENTS=${CLIENTS:-50}
source network-proxy/bench/common.sh

# --- origin: nginx over TLS with a leaf of the test authority for 127.0.0.1 ----
start_origin tls
origin_port=$tls_origin_port

# --- proxies --------------------------------------------------------------------
harness_config=$(cat <<CONF
{"enabled": true, "mode": "limited", "allow_local_binding": true, "domains": {"allow": ["*"]}, "threads": $PROXY_THREADS,
 "mitm": {"ca_cert": "$testdata/ca.pem", "ca_key": "$testdata/ca.key", "root_store": "$testdata/ca.pem"}}
CONF
)
start_harness "$harness_config"
ours_port=$harness_http_port
names="ours mitmdump"
if start_baseline_harness "$harness_config"; then
  base_port=$harness_http_port
  names="ours-base ours mitmdump"
fi

mitm_port=$(free_port)
mkdir -p "$work/mitmproxy"
cat "$testdata/ca.key" "$testdata/ca.pem" > "$work/mitmproxy/mitmproxy-ca.pem"
$PIN "$PROXY_CORES" mitmdump -q --listen-host 127.0.0.1 -p "$mitm_port" --set confdir="$work/mitmproxy" \
  --set ssl_verify_upstream_trusted_ca="$testdata/ca.pem" > "$work/mitmdump.out" 2>&1 & pids+=($!)
wait_port "$ours_port"; wait_port "$mitm_port"
[[ -z ${base_port:-} ]] || wait_port "$base_port"

# --- measurements -----------------------------------------------------------------
run() {  # PORT MODE CLIENTS
  $PIN "$CLIENT_CORES" "$load" "$1" "127.0.0.1:$origin_port" "$testdata/ca.pem" "$DURATION" "$3" "$2" /1k |
    awk '{print $2 " (failed " $4 ")"}'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg); proxies on cores $PROXY_CORES, ours with $PROXY_THREADS threads"
printf '%-10s | %-34s | %s\n' "" "keep-alive req/s ($CLIENTS tunnels)" "new intercepted connections/s (16 clients)"
for name in $names; do
  case $name in
    ours) port=$ours_port ;;
    ours-base) port=$base_port ;;
    mitmdump) port=$mitm_port ;;
  esac
  keepalive=$(run "$port" keepalive "$CLIENTS")
  connections=$(run "$port" connections 16)
  printf '%-10s | %-34s | %s\n' "$name" "$keepalive" "$connections"
  record_row "$name" "${keepalive%% *}" "${connections%% *}"
done
echo
print_ratios "keep-alive req/s|new connections/s"
