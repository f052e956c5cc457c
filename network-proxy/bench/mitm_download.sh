#!/usr/bin/env bash
# Intercepted downloads from an HTTP/2 origin: nginx over TLS with HTTP/2, the
# proxy in limited mode (every tunnel intercepted), so that the proxy's
# upstream side is one shared HTTP/2 connection per worker; pinned as
# common.sh says.
#   network-proxy/bench/mitm_download.sh [BUILD_DIR...]
# With several build folders (say one of the code before a change and one
# after), each runs its own harness and the builds take turns on every road,
# so that the machine's moods spread over all of them.
# Roads, through CONNECT with the client on HTTP/1.1 and on HTTP/2: one
# download of SIZE_MIB MiB, and PARALLEL downloads of it at once (one tunnel
# each, their answers sharing the upstream connections). Each is run RUNS
# times; prints the median rate in MiB/s with the slowest and fastest. Every
# download must get 200 and the whole body, or the script fails. Needs nginx,
# curl, openssl, taskset and builds with QV_BUILD_BENCH=ON and tests on (for
# the harness). Not run in CI: numbers depend on the machine.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build)
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nginx curl openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
for build in "${builds[@]}"; do
  harness=$build/network-proxy/qv-proxy-harness
  [[ -x $harness ]] || { echo "build $harness first" >&2; exit 1; }
done

SIZE_MIB=${SIZE_MIB:-1024}
PARALLEL=${PARALLEL:-8}
RUNS=${RUNS:-5}
. network-proxy/bench/common.sh

# --- origin: nginx with HTTP/2 over TLS, a leaf of the test authority for 127.0.0.1 --
make_origin_cert
mkdir -p "$work/www"
truncate -s "$((SIZE_MIB << 20))" "$work/www/file"
cat "$work/www/file" > /dev/null
origin_port=$(free_port)
start_nginx "server { listen 127.0.0.1:$origin_port ssl http2; ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key; root $work/www; }"
wait_port "$origin_port"

# --- one harness per build: limited mode intercepts every tunnel -----------------------
ports=()
for i in "${!builds[@]}"; do
  cat > "$work/harness$i.json" <<CONF
{"enabled": true, "mode": "limited", "allow_local_binding": true, "domains": {"allow": ["*"]},
 "threads": $PROXY_THREADS, "socks5": false,
 "mitm": {"ca_cert": "$testdata/ca.pem", "ca_key": "$testdata/ca.key", "root_store": "$testdata/ca.pem"}}
CONF
  $PIN "$PROXY_CORES" "${builds[$i]}/network-proxy/qv-proxy-harness" --config "$work/harness$i.json" \
    --log-level error > "$work/harness$i.out" & pids+=($!)
  for _ in $(seq 100); do [[ -s $work/harness$i.out ]] && break; sleep 0.1; done
  ports+=("$(head -1 "$work/harness$i.out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')")
  wait_port "${ports[$i]}"
done

# --- measurements ---------------------------------------------------------------------
roads=(h1 h2 h1-parallel h2-parallel)
declare -A rates
fetch() {  # PORT VERSION: prints the seconds one download took
  local out
  out=$($PIN "$CLIENT_CORES" curl -s --max-time 300 -p -x "http://127.0.0.1:$1" "$2" --cacert "$testdata/ca.pem" \
    -o /dev/null -w '%{http_code} %{http_version} %{size_download} %{time_total}' \
    "https://127.0.0.1:$origin_port/file")
  read -r status http_version size seconds <<< "$out"
  if [[ $status != 200 || $size != $((SIZE_MIB << 20)) ]]; then
    echo "status $status, $size of $((SIZE_MIB << 20)) bytes" >&2
    exit 1
  fi
  [[ $2 == --http2 && $http_version == 2 || $2 == --http1.1 && $http_version == 1.1 ]] ||
    { echo "curl spoke HTTP/$http_version" >&2; exit 1; }
  echo "$seconds"
}
download() {  # PORT ROAD: prints MiB/s
  local version=--http2
  [[ $2 == h1* ]] && version=--http1.1
  if [[ $2 == *-parallel ]]; then
    local started=$EPOCHREALTIME jobs=()
    for n in $(seq "$PARALLEL"); do fetch "$1" "$version" > "$work/parallel$n" & jobs+=($!); done
    for job in "${jobs[@]}"; do wait "$job"; done
    python3 -c "import sys; print(f'{$PARALLEL * $SIZE_MIB / ($EPOCHREALTIME - $started):.0f}')"
  else
    python3 -c "import sys; print(f'{$SIZE_MIB / float(sys.argv[1]):.0f}')" "$(fetch "$1" "$version")"
  fi
}

for port in "${ports[@]}"; do download "$port" h2 > /dev/null; done  # warms up every end
for _ in $(seq "$RUNS"); do
  for road in "${roads[@]}"; do
    for i in "${!builds[@]}"; do rates[$i,$road]+="$(download "${ports[$i]}" "$road") "; done
  done
done

# median, slowest and fastest of a list of rates
stats() { python3 -c 'import statistics, sys
v = [float(x) for x in sys.argv[1].split()]
print(f"{statistics.median(v):6.0f} MiB/s ({min(v):.0f}-{max(v):.0f})")' "$1"; }

echo "load $(cut -d' ' -f1-3 /proc/loadavg); $SIZE_MIB MiB GET ($PARALLEL at once on the parallel roads)," \
  "median of $RUNS (slowest-fastest); proxy on cores $PROXY_CORES with $PROXY_THREADS threads"
printf '%-14s' "road"
for build in "${builds[@]}"; do printf ' | %-28s' "$build"; done
echo
for road in "${roads[@]}"; do
  printf '%-14s' "$road"
  for i in "${!builds[@]}"; do printf ' | %-28s' "$(stats "${rates[$i,$road]}")"; done
  echo
done
