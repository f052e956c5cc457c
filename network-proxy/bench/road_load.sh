#!/usr/bin/env bash
# Load run over the proxy's roads through the harness, on loopback only:
# 10,000 keep-alive and 10,000 new-connection requests on the plain road and
# through CONNECT, 500 tunnels held at once, 1,000 slow clients beside normal
# ones; every body checked by its digest; the harness's descriptors and
# resident memory before the run, at its end and once idle connections have
# closed (road_load.cpp). Also counts the harness's WARN and ERROR lines.
#   network-proxy/bench/road_load.sh [BUILD_DIR]
# Needs a build with QV_BUILD_BENCH=ON and tests on (for the harness). Not run
# in CI: it takes a few minutes and its times depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_road_load
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }
THREADS=${THREADS:-4}
SETTLE=${SETTLE:-120}
ROUNDS=${ROUNDS:-1}

work=$(mktemp -d /tmp/qv-road-load.XXXXXX)
harness_pid=
cleanup() {
  [[ -n $harness_pid ]] && kill "$harness_pid" 2>/dev/null && wait "$harness_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/harness.json" <<JSON
{"enabled": true, "allow_local_binding": true, "domains": {"allow": ["*"]}, "threads": $THREADS, "socks5": false}
JSON
"$harness" --config "$work/harness.json" --log-level warn > "$work/harness.out" &
harness_pid=$!
for _ in $(seq 100); do [[ -s $work/harness.out ]] && break; sleep 0.1; done
port=$(head -1 "$work/harness.out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')
[[ -n $port ]] || { echo "the harness did not start" >&2; exit 1; }

status=0
"$load" "$port" "$harness_pid" "$SETTLE" "$ROUNDS" || status=$?
kill -0 "$harness_pid" 2>/dev/null || { echo "the harness is gone" >&2; status=1; }
warnings=$(grep -c '"level":"WARN"' "$work/harness.out" || true)
errors=$(grep -c '"level":"ERROR"' "$work/harness.out" || true)
echo "harness log: $warnings WARN, $errors ERROR lines"
grep -E '"level":"(WARN|ERROR)"' "$work/harness.out" | sed 's/client=127.0.0.1:[0-9]*/client=C/; s/elapsed_ms=[0-9]*/elapsed_ms=N/' |
  sort | uniq -c | sort -rn | head -10 || true
exit "$status"
