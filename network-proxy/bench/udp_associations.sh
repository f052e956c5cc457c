#!/usr/bin/env bash
# What SOCKS5 UDP associations cost and how fast one relays, on loopback
# only: the harness with UDP relaying on THREADS threads, then
# udp_associations.cpp opens 500 and 2,000 associations in turn that send no
# datagram, and prints the resident memory and descriptors per idle
# association, the resident memory per association once each has relayed one
# datagram to a target that never answers, and again once each has relayed a
# reply too, and the resident memory SETTLE seconds after they have closed;
# then RELAY_RUNS runs of RELAY_SECONDS each of datagrams echoed through four
# associations.
#   network-proxy/bench/udp_associations.sh [BUILD_DIR]
# Needs a build with QV_BUILD_BENCH=ON and tests on (for the harness), and a
# hard descriptor limit above twice the largest count (the soft limit is
# raised to it). Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_udp_associations
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }
THREADS=${THREADS:-4}
SETTLE=${SETTLE:-60}
COUNTS=${COUNTS:-500 2000}
RELAY_SECONDS=${RELAY_SECONDS:-5}
RELAY_RUNS=${RELAY_RUNS:-3}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/qv-udp-associations.XXXXXX)
harness_pid=
cleanup() {
  [[ -n $harness_pid ]] && kill "$harness_pid" 2>/dev/null && wait "$harness_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/harness.json" <<JSON
{"enabled": true, "allow_local_binding": true, "domains": {"allow": ["*"]}, "threads": $THREADS,
 "socks5": true, "socks5_udp": true}
JSON
"$harness" --config "$work/harness.json" --log-level error > "$work/harness.out" &
harness_pid=$!
for _ in $(seq 100); do [[ -s $work/harness.out ]] && break; sleep 0.1; done
socks_port=$(head -1 "$work/harness.out" | sed -n 's/.*"socks5":"127.0.0.1:\([0-9]*\)".*/\1/p')
[[ -n $socks_port ]] || { echo "the harness did not start" >&2; exit 1; }

status=0
# shellcheck disable=SC2086
"$load" "$socks_port" "$harness_pid" "$SETTLE" "$RELAY_SECONDS" "$RELAY_RUNS" $COUNTS || status=$?
kill -0 "$harness_pid" 2>/dev/null || { echo "the harness is gone" >&2; status=1; }
exit "$status"
