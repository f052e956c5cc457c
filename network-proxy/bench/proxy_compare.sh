#!/usr/bin/env bash
# Compares the proxy (through qv-proxy-harness) with squid and tinyproxy and
# with no proxy at all, in one run, against a local nginx origin (plain and
# TLS). Every proxy runs on the same PROXY_CORES with as many threads or
# workers as cores there (see common.sh); each is measured in turn.
#   network-proxy/bench/proxy_compare.sh [BUILD_DIR]
# With BASELINE_HARNESS set to another build's qv-proxy-harness, that build is
# measured too, as "ours-base", in the same run (a before/after comparison).
# Each proxy first serves WARMUP seconds (default 2) of keep-alive requests
# that are not counted, so that one-time costs of a fresh process (its first
# connections and allocations) are not read as its steady state.
# Workloads (DURATION seconds each):
# - keep-alive GETs of 1 KiB over 50 connections (wrk): requests/s, p99;
# - the same with 1 MiB answers over 10 connections: GETs/s;
# - one 1 GiB download on the plain road and through a CONNECT tunnel: MiB/s;
# - new CONNECT tunnels, each carrying one GET of 1 KiB, 50 clients: tunnels/s;
# - TLS GETs of 1 KiB over 50 keep-alive pass-through CONNECT tunnels:
#   requests/s; new TLS tunnels with one GET each, 16 clients: tunnels/s.
# Needs nginx, squid, tinyproxy, wrk, curl, openssl (network-proxy/bench/setup
# installs them) and a build with QV_BUILD_BENCH=ON and tests on (for the
# harness). Not run in CI: numbers depend on the machine.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_connect_load
tls_load=$build/network-proxy/qv_network_proxy_mitm_load
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nginx squid tinyproxy wrk curl openssl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
[[ -x $harness && -x $load && -x $tls_load ]] || { echo "build $harness, $load and $tls_load first" >&2; exit 1; }

DURATION=${DURATION:-4}
WARMUP=${WARMUP:-2}
. network-proxy/bench/common.sh
start_origin tls

# --- proxies -------------------------------------------------------------------
harness_config="{\"enabled\": true, \"allow_local_binding\": true, \"domains\": {\"allow\": [\"*\"]},
  \"threads\": $PROXY_THREADS, \"socks5\": false}"
start_harness "$harness_config"
ours_port=$harness_http_port
names="direct ours squid tinyproxy"
if start_baseline_harness "$harness_config"; then
  base_port=$harness_http_port
  names="direct ours-base ours squid tinyproxy"
fi

# Squid spreads over worker processes only when it is not started with -N;
# --foreground keeps its master process in this session.
squid_port=$(free_port)
mkdir -p "$work/squid"
chmod a+rwx "$work/squid"
cat > "$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
http_access allow all
cache deny all
access_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
workers $PROXY_THREADS
shutdown_lifetime 0 seconds
CONF
$PIN "$PROXY_CORES" squid --foreground -f "$work/squid/squid.conf" & pids+=($!)

tiny_port=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
PidFile "$work/tinyproxy.pid"
CONF
$PIN "$PROXY_CORES" tinyproxy -d -c "$work/tinyproxy.conf" & pids+=($!)
wait_port "$ours_port"; wait_port "$squid_port"; wait_port "$tiny_port"
[[ -z ${base_port:-} ]] || wait_port "$base_port"

# --- measurements ----------------------------------------------------------------
cat > "$work/proxied.lua" <<LUA
local target = os.getenv("TARGET")
wrk.headers["Host"] = "127.0.0.1:$origin_port"
request = function() return wrk.format("GET", target) end
LUA

# keep-alive GETs: requests/s and p99 latency
wrk_run() {  # PORT PATH CONNECTIONS
  local url=http://127.0.0.1:$1 out
  if [[ $1 == "$origin_port" ]]; then
    out=$($PIN "$CLIENT_CORES" wrk -t"$CLIENT_THREADS" -c"$3" -d"${DURATION}s" --latency "$url$2")
  else
    out=$(TARGET="http://127.0.0.1:$origin_port$2" $PIN "$CLIENT_CORES" wrk -t"$CLIENT_THREADS" -c"$3" \
      -d"${DURATION}s" --latency -s "$work/proxied.lua" "$url")
  fi
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  echo "$rps $p99 ${errors:+($errors)}"
}

# one 1 GiB download: MiB/s; "tunnel" goes through CONNECT, "plain" by the
# plain road
bulk_run() {  # PORT|direct plain|tunnel
  local speed
  if [[ $1 == direct ]]; then
    speed=$($PIN "$CLIENT_CORES" curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$origin_port/1g")
  elif [[ $2 == tunnel ]]; then
    speed=$($PIN "$CLIENT_CORES" curl -s -p -x "http://127.0.0.1:$1" -o /dev/null -w '%{speed_download}' \
      "http://127.0.0.1:$origin_port/1g")
  else
    speed=$($PIN "$CLIENT_CORES" curl -s -x "http://127.0.0.1:$1" -o /dev/null -w '%{speed_download}' \
      "http://127.0.0.1:$origin_port/1g")
  fi
  awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }'
}

tunnels_run() {  # PORT
  $PIN "$CLIENT_CORES" "$load" "$1" "127.0.0.1:$origin_port" "$DURATION" 50 /1k | awk '{print $2 " (failed " $4 ")"}'
}

tls_run() {  # PORT keepalive|connections CLIENTS
  $PIN "$CLIENT_CORES" "$tls_load" "$1" "127.0.0.1:$tls_origin_port" "$testdata/ca.pem" "$DURATION" "$3" "$2" /1k |
    awk '{print $2 " (failed " $4 ")"}'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg); proxies on cores $PROXY_CORES with $PROXY_THREADS threads/workers each"
printf '%-10s | %-26s | %-12s | %-12s | %-12s | %-20s | %-20s | %s\n' "" "keep-alive 1 KiB req/s, p99" \
  "1 MiB GETs/s" "plain MiB/s" "tunnel MiB/s" "new tunnels+GET/s" "TLS keep-alive req/s" "new TLS tunnels/s"
for name in $names; do
  case $name in
    direct) port=$origin_port ;;
    ours) port=$ours_port ;;
    ours-base) port=$base_port ;;
    squid) port=$squid_port ;;
    tinyproxy) port=$tiny_port ;;
  esac
  if [[ $name != direct && $WARMUP != 0 ]]; then
    DURATION=$WARMUP wrk_run "$port" /1k 50 > /dev/null
  fi
  small=$(wrk_run "$port" /1k 50)
  large=$(wrk_run "$port" /1m 10)
  if [[ $name == direct ]]; then
    plain=$(bulk_run direct); tunnel=-; tunnels=-; tls=-; tls_new=-
  else
    plain=$(bulk_run "$port" plain); tunnel=$(bulk_run "$port" tunnel); tunnels=$(tunnels_run "$port")
    tls=$(tls_run "$port" keepalive 50); tls_new=$(tls_run "$port" connections 16)
  fi
  printf '%-10s | %-26s | %-12s | %-12s | %-12s | %-20s | %-20s | %s\n' "$name" "$small" \
    "$(awk '{print $1}' <<<"$large")" "$plain" "$tunnel" "$tunnels" "$tls" "$tls_new"
  record_row "$name" "${small%% *}" "$(awk '{ v = $2 + 0; if ($2 ~ /us$/) v /= 1000; else if ($2 !~ /ms$/) v *= 1000; print v }' <<<"$small")" "${large%% *}" "$plain" "$tunnel" \
    "${tunnels%% *}" "${tls%% *}" "${tls_new%% *}"
done
echo
print_ratios "keep-alive 1k|p99 (ms)|1 MiB GETs|plain MiB/s|tunnel MiB/s|new tunnels|TLS keep-alive|new TLS tunnels"
