#!/usr/bin/env bash
# Checks, with real clients and an origin that counts what it got (nginx over
# TLS with HTTP/2, its access log), two promises of interception on shared
# upstream connections, each with a second client beside the first:
#   resend  the origin answers one request per connection (GOAWAY after it),
#           so streams that cross the GOAWAY are refused; one client sends
#           POSTS POSTs of 100 KiB, 8 at a time, another GETS GETs beside
#           them. No POST may reach the origin twice; every answer is counted.
#   stalled the origin allows 4 streams per connection; one client asks for
#           STALLED answers of 64 MiB on one HTTP/2 connection and reads none,
#           another then sends GETS GETs one after the other. Each of them
#           must come whole, each reach the origin once, and none be slow.
#   network-proxy/bench/second_client_check.sh [BUILD_DIR]
# Any build's harness does, a sanitizer build's included; interception is in
# full mode, for a host that a brokered credential is bound to. Exits 1 when
# a promise is broken. Needs nginx, curl, openssl. Not run in CI.
set -euo pipefail
# A session of its own: see common.sh.
[[ -n ${QV_BENCH_SESSION:-} ]] || QV_BENCH_SESSION=1 exec setsid --wait "$0" "$@"
cd "$(dirname "$0")/../.."
build=${1:-build}
harness=$build/network-proxy/qv-proxy-harness
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nginx curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run network-proxy/bench/setup" >&2; exit 1; }
done
[[ -x $harness ]] || { echo "build $harness first" >&2; exit 1; }
POSTS=${POSTS:-200}
GETS=${GETS:-200}
STALLED=${STALLED:-20}
# The harness's WARN lines are shown at the end.
HARNESS_LOG_LEVEL=${HARNESS_LOG_LEVEL:-warn}
. network-proxy/bench/common.sh

# The origins: a leaf for origin.test issued by the test authority.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/origin.key" \
  -subj /CN=origin.test -out "$work/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:origin.test\n' > "$work/origin.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$testdata/ca.pem" -CAkey "$testdata/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 2 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k"
truncate -s 64M "$work/www/big"
head -c $((100 << 10)) /dev/urandom > "$work/body"
resend_port=$(free_port)
stalled_port=$(free_port)
tls="ssl_certificate $work/origin.pem; ssl_certificate_key $work/origin.key; root $work/www;"
start_nginx "log_format counted '\$request_method \$request_uri \$status';
  server { listen 127.0.0.1:$resend_port ssl http2; $tls keepalive_requests 1;
    access_log $work/resend.log counted; location /post { return 200 posted; } }
  server { listen 127.0.0.1:$stalled_port ssl http2; $tls http2_max_concurrent_streams 4;
    access_log $work/stalled.log counted; }"
wait_port "$resend_port"
wait_port "$stalled_port"

start_harness "{\"enabled\": true, \"mode\": \"full\", \"allow_local_binding\": true, \"domains\": {\"allow\": [\"*\"]},
  \"resolve\": {\"origin.test\": [\"127.0.0.1\"]}, \"threads\": $PROXY_THREADS, \"socks5\": false,
  \"credential_broker_enabled\": true,
  \"child_env\": {\"GH_ENTERPRISE_TOKEN\": \"ghp_0123456789abcdefghijABCDEFGHIJ012345\", \"GH_HOST\": \"origin.test\"},
  \"mitm\": {\"ca_cert\": \"$testdata/ca.pem\", \"ca_key\": \"$testdata/ca.key\", \"root_store\": \"$testdata/ca.pem\"}}"
wait_port "$harness_http_port"
proxy=http://127.0.0.1:$harness_http_port
failed=0

# A curl configuration of COUNT requests (URL with {} for the request's
# number, extra lines for each), the answers' status codes one a line.
requests() {  # COUNT URL [LINE...]
  local count=$1 url=$2 i line
  shift 2
  for i in $(seq "$count"); do
    echo "url = \"${url//\{\}/$i}\""
    echo "proxy = \"$proxy\""
    echo "proxytunnel"
    echo "http2"
    echo "cacert = \"$testdata/ca.pem\""
    echo "output = \"/dev/null\""
    echo "write-out = \"%{http_code}\\n\""
    echo "max-time = 60"
    echo "silent"
    echo "show-error"
    for line in "$@"; do echo "$line"; done
    [[ $i == "$count" ]] || echo "next"
  done
}
tally() { sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "} END {print ""}'; }

# --- resend -----------------------------------------------------------------------
requests "$POSTS" "https://origin.test:$resend_port/post?id=p{}" "data-binary = \"@$work/body\"" > "$work/posts.curl"
requests "$GETS" "https://origin.test:$resend_port/1k?id=g{}" > "$work/gets.curl"
$PIN "$CLIENT_CORES" curl -s -Z --parallel-max 8 -K "$work/posts.curl" > "$work/posts.codes" 2> "$work/posts.err" & posting=$!
$PIN "$CLIENT_CORES" curl -s -Z --parallel-max 8 -K "$work/gets.curl" > "$work/gets.codes" 2> "$work/gets.err" || true
wait "$posting" || true
reached_twice=$(awk '$1 == "POST" {print $2}' "$work/resend.log" | sort | uniq -d | wc -l)
echo "resend: POST answers: $(tally < "$work/posts.codes"); GET answers: $(tally < "$work/gets.codes")"
echo "resend: at the origin: $(awk '$1 == "POST"' "$work/resend.log" | wc -l) POSTs of $POSTS, $(awk '$1 == "GET"' "$work/resend.log" | wc -l) GETs of $GETS; POSTs that reached it twice: $reached_twice"
[[ $reached_twice == 0 ]] || failed=1
# The parallel progress meter aside, what curl said of failed transfers.
tr '\r' '\n' < "$work/posts.err" | grep -h '^curl: (' | sort | uniq -c | sed 's/^/resend: POSTs: /' || true
tr '\r' '\n' < "$work/gets.err" | grep -h '^curl: (' | sort | uniq -c | sed 's/^/resend: GETs: /' || true

# --- stalled ----------------------------------------------------------------------
# curl stops reading once the pipe to `sleep`, which reads nothing, is full:
# every stream of its one connection stalls. Both are ended by their ids.
requests "$STALLED" "https://origin.test:$stalled_port/big?id=s{}" | sed '/^output = /d' > "$work/stalled.curl"
mkfifo "$work/stall"
sleep 120 < "$work/stall" & stall_reader=$!
$PIN "$CLIENT_CORES" curl -s -Z --parallel-max "$STALLED" -K "$work/stalled.curl" > "$work/stall" 2> /dev/null & staller=$!
pids+=("$stall_reader" "$staller")
sleep 3
slowest=0 whole=0
for i in $(seq "$GETS"); do
  read -r code size took < <($PIN "$CLIENT_CORES" curl -s --http2 -p -x "$proxy" --cacert "$testdata/ca.pem" \
    --max-time 20 -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
    "https://origin.test:$stalled_port/1k?id=b$i" || true)
  [[ ${code:-000} == 200 && ${size:-0} == 1024 ]] && whole=$((whole + 1))
  slowest=$(awk -v a="$slowest" -v b="${took:-20}" 'BEGIN { print (b > a ? b : a) }')
done
kill "$staller" "$stall_reader" 2>/dev/null || true
wait "$staller" "$stall_reader" 2>/dev/null || true
stalled_streams=$(awk '$2 ~ /^\/big/' "$work/stalled.log" | wc -l)
twice=$(awk '$2 ~ /^\/1k/ {print $2}' "$work/stalled.log" | sort | uniq -d | wc -l)
once=$(awk '$2 ~ /^\/1k/ {print $2}' "$work/stalled.log" | sort -u | wc -l)
echo "stalled: $STALLED answers unread; the other client's GETs: $whole of $GETS whole, the slowest in ${slowest} s; at the origin: $once reached it, $twice of them twice"
[[ $whole == "$GETS" && $once == "$GETS" && $twice == 0 ]] || failed=1
awk -v s="$slowest" 'BEGIN { exit !(s < 1) }' || failed=1
echo "stalled: the unread answers reached the origin $stalled_streams times (each asked for once)"
echo "harness WARN and ERROR lines, by message:"
grep -hE '"level":"(WARN|ERROR)"' "$work"/harness-*.out | sed 's/.*"message":"\([^"(]*\).*/\1/' | sort | uniq -c || true
exit "$failed"
