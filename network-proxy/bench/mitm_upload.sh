#!/usr/bin/env bash
# Intercepted uploads: one large PUT (curl) per road, in one run, against a
# small TLS origin that reads each body to its end, keeps nothing of it and
# then answers with the number of bytes it got (qv_network_proxy_upload_origin,
# one offering HTTP/2 and HTTP/1.1 and one HTTP/1.1 only). The proxy runs in
# full mode with a brokered credential bound to the origin's host, so its
# tunnels are intercepted; pinned as common.sh says.
#   network-proxy/bench/mitm_upload.sh [BUILD_DIR]
# Roads: no proxy; through the HTTP listener's CONNECT with the client on
# HTTP/1.1 and on HTTP/2, the latter also to the HTTP/1.1-only origin; through
# the SOCKS5 listener on HTTP/1.1 and HTTP/2. Each road is run RUNS times, the
# roads taking turns so that the machine's moods spread over all of them;
# prints the median time, the fastest and slowest, and the HTTP/1.1 time over
# the HTTP/2 time for each listener (of the medians, and its range over the
# turns). Every run must get 200 with the whole body counted, or the script
# fails. Needs curl, openssl, taskset and a build with QV_BUILD_BENCH=ON and
# tests on (for the harness). Not run in CI: numbers depend on the machine.
# PROXY_CORES=0-7 runs the proxy as the harness runs by default, one worker
# per CPU on every CPU, where it shares CPUs with the client and the origin;
# PROXY_THREADS alone changes the number of workers on the proxy's cores.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
origin=$build/network-proxy/qv_network_proxy_upload_origin
testdata=$PWD/network-proxy/tests/testdata
for tool in curl openssl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
[[ -x $harness && -x $origin ]] || { echo "build $harness and $origin first" >&2; exit 1; }

SIZE_MIB=${SIZE_MIB:-200}
RUNS=${RUNS:-5}
. network-proxy/bench/common.sh

# --- origins: a leaf of the test authority for origin.test and 127.0.0.1 ---------
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/origin.key" \
  -subj /CN=origin.test -out "$work/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:origin.test,IP:127.0.0.1\n' > "$work/origin.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$testdata/ca.pem" -CAkey "$testdata/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 2 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null
start_upload_origin() {  # NAME [--http1-only]: sets origin_port
  $PIN "$ORIGIN_CORES" "$origin" "$work/origin.pem" "$work/origin.key" "${@:2}" > "$work/$1.port" & pids+=($!)
  for _ in $(seq 100); do [[ -s $work/$1.port ]] && break; sleep 0.1; done
  origin_port=$(head -1 "$work/$1.port")
}
start_upload_origin h2; h2_origin_port=$origin_port
start_upload_origin h1 --http1-only; h1_origin_port=$origin_port

# --- the proxy: full mode, interception for the credential's host --------------------
start_harness "{\"enabled\": true, \"mode\": \"full\", \"allow_local_binding\": true, \"domains\": {\"allow\": [\"*\"]},
  \"resolve\": {\"origin.test\": [\"127.0.0.1\"]}, \"threads\": $PROXY_THREADS,
  \"credential_broker_enabled\": true,
  \"child_env\": {\"GH_ENTERPRISE_TOKEN\": \"ghp_0123456789abcdefghijABCDEFGHIJ012345\", \"GH_HOST\": \"origin.test\"},
  \"mitm\": {\"ca_cert\": \"$testdata/ca.pem\", \"ca_key\": \"$testdata/ca.key\",
    \"root_store\": \"$testdata/ca.pem\"}}"
wait_port "$harness_http_port"; wait_port "$harness_socks5_port"

head -c $((SIZE_MIB << 20)) /dev/urandom > "$work/upload"

# --- measurements --------------------------------------------------------------------
roads=(direct-h1 direct-h2 connect-h1 connect-h2 connect-h2-to-h1-origin socks5-h1 socks5-h2)
declare -A times
upload() {  # ROAD: prints the seconds one upload took
  local port=$h2_origin_port version=--http2 proxy=()
  case $1 in
    *-h1) version=--http1.1 ;;
    *-to-h1-origin) port=$h1_origin_port ;;
  esac
  case $1 in
    connect-*) proxy=(-x "http://127.0.0.1:$harness_http_port" -p) ;;
    socks5-*) proxy=(-x "socks5h://127.0.0.1:$harness_socks5_port") ;;
  esac
  local out
  out=$($PIN "$CLIENT_CORES" curl -s --max-time 120 "${proxy[@]}" "$version" --cacert "$testdata/ca.pem" \
    --resolve "origin.test:$port:127.0.0.1" -T "$work/upload" -w ' %{http_code} %{http_version} %{time_total}' \
    "https://origin.test:$port/upload")
  read -r counted status http_version seconds <<< "$out"
  if [[ $status != 200 || $counted != $((SIZE_MIB << 20)) ]]; then
    echo "$1: status $status, origin counted $counted of $((SIZE_MIB << 20)) bytes" >&2
    exit 1
  fi
  [[ $version == --http2 && $http_version == 2 || $version == --http1.1 && $http_version == 1.1 ]] ||
    { echo "$1: curl spoke HTTP/$http_version" >&2; exit 1; }
  echo "$seconds"
}

upload direct-h1 > /dev/null  # fills the page cache and warms up both ends
for _ in $(seq "$RUNS"); do
  for road in "${roads[@]}"; do times[$road]+="$(upload "$road") "; done
done

# median, fastest and slowest of a list of seconds
stats() { python3 -c 'import statistics, sys
v = [float(x) for x in sys.argv[1].split()]
print(f"{statistics.median(v):6.2f} s  ({min(v):.2f}-{max(v):.2f})")' "$1"; }
# median of A/B over the turns (A, B: lists of the same length), with their range
ratio() { python3 -c 'import statistics, sys
a = [float(x) for x in sys.argv[1].split()]; b = [float(x) for x in sys.argv[2].split()]
r = [x / y for x, y in zip(a, b)]
print(f"{statistics.median(a) / statistics.median(b):.2f} (per turn {min(r):.2f}-{max(r):.2f})")' "$1" "$2"; }

echo "load $(cut -d' ' -f1-3 /proc/loadavg); $SIZE_MIB MiB PUT, median of $RUNS (fastest-slowest);" \
  "proxy on cores $PROXY_CORES with $PROXY_THREADS threads"
for road in "${roads[@]}"; do printf '%-24s %s\n' "$road" "$(stats "${times[$road]}")"; done
printf '%-24s %s\n' "HTTP/1.1 / HTTP/2 direct" "$(ratio "${times[direct-h1]}" "${times[direct-h2]}")"
printf '%-24s %s\n' "HTTP/1.1 / HTTP/2 CONNECT" "$(ratio "${times[connect-h1]}" "${times[connect-h2]}")"
printf '%-24s %s\n' "HTTP/1.1 / HTTP/2 SOCKS5" "$(ratio "${times[socks5-h1]}" "${times[socks5-h2]}")"
