#!/usr/bin/env bash
# Compares the proxy (through qv-proxy-harness) with squid and tinyproxy and
# with no proxy at all, in one run, against a local nginx origin. Each server
# is pinned to a core of its own; the load generators share two more.
#   network-proxy/bench/proxy_compare.sh [BUILD_DIR]
# Needs nginx, squid, tinyproxy, wrk and curl (network-proxy/bench/setup
# installs them) and a build with QV_BUILD_BENCH=ON and tests on (for the
# harness). Not run in CI: numbers depend on the machine.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
load=$build/network-proxy/qv_network_proxy_connect_load
for tool in nginx squid tinyproxy wrk curl taskset; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
    { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
[[ -x $harness && -x $load ]] || { echo "build $harness and $load first" >&2; exit 1; }

DURATION=${DURATION:-10}
. network-proxy/bench/common.sh
start_origin

# --- proxies -------------------------------------------------------------------
start_harness '{"enabled": true, "allow_local_binding": true, "domains": {"allow": ["*"]}, "threads": 1, "socks5": false}'
ours_port=$harness_http_port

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
workers 1
shutdown_lifetime 0 seconds
CONF
$PIN 2 squid -N -f "$work/squid/squid.conf" & pids+=($!)

tiny_port=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
PidFile "$work/tinyproxy.pid"
CONF
$PIN 3 tinyproxy -d -c "$work/tinyproxy.conf" & pids+=($!)
wait_port "$ours_port"; wait_port "$squid_port"; wait_port "$tiny_port"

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
    out=$($PIN 4,5 wrk -t2 -c"$3" -d"${DURATION}s" --latency "$url$2")
  else
    out=$(TARGET="http://127.0.0.1:$origin_port$2" $PIN 4,5 wrk -t2 -c"$3" -d"${DURATION}s" --latency \
      -s "$work/proxied.lua" "$url")
  fi
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  echo "$rps $p99 ${errors:+($errors)}"
}

# one tunnel, 1 GiB down: MiB/s
bulk_run() {  # PORT or "direct"
  local speed
  if [[ $1 == direct ]]; then
    speed=$($PIN 4,5 curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$origin_port/1g")
  else
    speed=$($PIN 4,5 curl -s -p -x "http://127.0.0.1:$1" -o /dev/null -w '%{speed_download}' \
      "http://127.0.0.1:$origin_port/1g")
  fi
  awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }'
}

tunnels_run() {  # PORT
  $PIN 4,5 "$load" "$1" "127.0.0.1:$origin_port" "$DURATION" 16 | awk '{print $2 " (failed " $4 ")"}'
}

printf '%-10s | %-28s | %-22s | %-14s | %s\n' "" "keep-alive 1 KiB req/s, p99" "1 MiB GETs/s" "bulk MiB/s" "new tunnels/s"
for name in direct ours squid tinyproxy; do
  case $name in
    direct) port=$origin_port ;;
    ours) port=$ours_port ;;
    squid) port=$squid_port ;;
    tinyproxy) port=$tiny_port ;;
  esac
  small=$(wrk_run "$port" /1k 50)
  large=$(wrk_run "$port" /1m 10)
  if [[ $name == direct ]]; then bulk=$(bulk_run direct); tunnels="-"; else bulk=$(bulk_run "$port"); tunnels=$(tunnels_run "$port"); fi
  printf '%-10s | %-28s | %-22s | %-14s | %s\n' "$name" "$small" "$(awk '{print $1}' <<<"$large")" "$bulk" "$tunnels"
done
