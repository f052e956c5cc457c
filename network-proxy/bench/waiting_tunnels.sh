#!/usr/bin/env bash
# What tunnels waiting for their client's first bytes cost, on loopback only:
# the harness in limited mode (every tunnel intercepted) on THREADS threads,
# then waiting_tunnels.cpp opens 1,000, 5,000 and 10,000 silent tunnels in
# turn through HTTP CONNECT and through SOCKS5, and prints the resident
# memory per tunnel, a plain request's time beside them, and the resident
# memory SETTLE seconds after they have closed.
#   network-proxy/bench/waiting_tunnels.sh [BUILD_DIR]
# Needs a build with QV_BUILD_BENCH=ON and tests on (for the harness), and a
# hard descriptor limit above the largest count (the soft limit is raised to
# it). Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_waiting_tunnels
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }
THREADS=${THREADS:-4}
SETTLE=${SETTLE:-60}
COUNTS=${COUNTS:-1000 5000 10000}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/qv-waiting-tunnels.XXXXXX)
harness_pid=
cleanup() {
  [[ -n $harness_pid ]] && kill "$harness_pid" 2>/dev/null && wait "$harness_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

testdata=$PWD/network-proxy/tests/testdata
cat > "$work/harness.json" <<JSON
{"enabled": true, "mode": "limited", "allow_local_binding": true, "domains": {"allow": ["*"]},
 "resolve": {"origin.test": ["127.0.0.1"]}, "threads": $THREADS, "socks5": true,
 "mitm": {"ca_cert": "$testdata/ca.pem", "ca_key": "$testdata/ca.key"}}
JSON
"$harness" --config "$work/harness.json" --log-level error > "$work/harness.out" &
harness_pid=$!
for _ in $(seq 100); do [[ -s $work/harness.out ]] && break; sleep 0.1; done
http_port=$(head -1 "$work/harness.out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')
socks_port=$(head -1 "$work/harness.out" | sed 's/.*"socks5":"127.0.0.1:\([0-9]*\)".*/\1/')
[[ -n $http_port && -n $socks_port ]] || { echo "the harness did not start" >&2; exit 1; }

status=0
# shellcheck disable=SC2086
"$load" "$http_port" "$socks_port" "$harness_pid" "$SETTLE" $COUNTS || status=$?
kill -0 "$harness_pid" 2>/dev/null || { echo "the harness is gone" >&2; status=1; }
exit "$status"
