#!/usr/bin/env bash
# Compares the proxy's SOCKS5 listener (through qv-proxy-harness) with
# microsocks and dante and with no proxy at all, in one run, against a local
# nginx origin. Every proxy runs on the same PROXY_CORES, ours with as many
# threads as cores there (see common.sh); each is measured in turn.
#   network-proxy/bench/socks5_compare.sh [BUILD_DIR]
# Measures one connection's bulk download (MiB/s over 1 GiB, curl) and new
# SOCKS5 connections per second, each with a small GET, from 50 concurrent
# clients (qv_network_proxy_socks5_load). Needs nginx, microsocks, danted,
# curl and taskset (network-proxy/bench/setup installs them) and a build with
# QV_BUILD_BENCH=ON and tests on (for the harness). Not run in CI: numbers
# depend on the machine. With BASELINE_HARNESS set to another build's
# qv-proxy-harness, that build is measured too, as "ours-base", in the same
# run (a before/after comparison).
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_socks5_load
export PATH=$PATH:/usr/sbin
for tool in nginx microsocks danted curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }

DURATION=${DURATION:-4}
CLIENTS=${CLIENTS:-50}
. network-proxy/bench/common.sh
start_origin

# --- proxies -------------------------------------------------------------------
harness_config="{\"enabled\": true, \"allow_local_binding\": true, \"domains\": {\"allow\": [\"*\"]},
  \"threads\": $PROXY_THREADS}"
start_harness "$harness_config"
ours_port=$harness_socks5_port
names="ours microsocks dante"
if start_baseline_harness "$harness_config"; then
  base_port=$harness_socks5_port
  names="ours-base ours microsocks dante"
fi

micro_port=$(free_port)
$PIN "$PROXY_CORES" microsocks -i 127.0.0.1 -p "$micro_port" > /dev/null 2>&1 & pids+=($!)

dante_port=$(free_port)
cat > "$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
$PIN "$PROXY_CORES" danted -f "$work/danted.conf" -p "$work/danted.pid" & pids+=($!)
wait_port "$ours_port"; wait_port "$micro_port"; wait_port "$dante_port"
[[ -z ${base_port:-} ]] || wait_port "$base_port"

# --- measurements ----------------------------------------------------------------
# one connection, 1 GiB down: MiB/s, the best of BULK_RUNS
bulk_run() {  # PORT or "direct"
  local speed best=0 proxy=()
  [[ $1 == direct ]] || proxy=(--socks5 "127.0.0.1:$1")
  for _ in $(seq "${BULK_RUNS:-1}"); do
    speed=$($PIN "$CLIENT_CORES" curl -s "${proxy[@]}" -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$origin_port/1g")
    best=$(awk -v s="$speed" -v b="$best" 'BEGIN { s = s / 1048576; printf "%.0f", (s > b ? s : b) }')
  done
  echo "$best"
}

connections_run() {  # PORT
  $PIN "$CLIENT_CORES" "$load" "$1" "$origin_port" /1k "$DURATION" "$CLIENTS" | awk '{print $2 " (failed " $4 ")"}'
}

direct_bulk=$(bulk_run direct)
echo "load $(cut -d' ' -f1-3 /proc/loadavg); proxies on cores $PROXY_CORES, ours with $PROXY_THREADS threads"
printf '%-10s | %-20s | %s\n' "" "bulk MiB/s (1 GiB)" "SOCKS5 connections/s + 1 KiB GET ($CLIENTS clients)"
printf '%-10s | %-20s | %s\n' direct "$direct_bulk" "-"
for name in $names; do
  case $name in
    ours) port=$ours_port ;;
    ours-base) port=$base_port ;;
    microsocks) port=$micro_port ;;
    dante) port=$dante_port ;;
  esac
  bulk=$(bulk_run "$port")
  connections=$(connections_run "$port")
  printf '%-10s | %-20s | %s\n' "$name" "$bulk ($(awk -v b="$bulk" -v d="$direct_bulk" 'BEGIN { printf "%.0f%%", 100 * b / d }'))" \
    "$connections"
  record_row "$name" "$bulk" "${connections%% *}"
done
echo
print_ratios "bulk MiB/s|connections/s"
