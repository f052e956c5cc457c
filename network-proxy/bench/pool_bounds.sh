#!/usr/bin/env bash
# What the upstream pool holds under interception (limited mode), in
# descriptors and resident memory, with origins that make it keep much:
#   hosts300   GETs to 300 distinct hosts in batches of 30, the harness under
#              `ulimit -n 256`: answers other than 200, "Too many open files"
#              lines, descriptors and RSS at the end;
#   refused    an origin that answers one request per connection and refuses
#              every later stream (REFUSED_STREAM): 100 GETs one after the
#              other, then 10 tunnels of 100 streams at once (curl --parallel):
#              upstream connections left open, descriptors, RSS;
#   stalled    an origin allowing one stream per connection (nghttpd -m 1),
#              500 downloads of 32 MiB whose clients stop reading, the harness
#              under `ulimit -n 512`: upstream connections, descriptors, RSS,
#              and what a bystander GET gets within 10 s;
#   hosts4000  GETs to 4,000 distinct hosts in batches of 50: RSS and
#              descriptors before, at the end and SETTLE seconds later.
#   network-proxy/bench/pool_bounds.sh [BUILD_DIR] [SCENARIO...]
# With BASELINE_HARNESS set to another build's qv-proxy-harness, that build is
# measured too, first, in the same run (a before/after comparison). Needs
# nghttpd, curl, openssl, python3, ss. Not run in CI: it takes minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(hosts300 refused stalled hosts4000)
harness=$PWD/$build/network-proxy/qv-proxy-harness
testdata=$PWD/network-proxy/tests/testdata
export PATH=$PATH:/usr/sbin
for tool in nghttpd curl openssl python3 ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -x $harness ]] || { echo "build $harness first" >&2; exit 1; }
SETTLE=${SETTLE:-100}
THREADS=${THREADS:-2}

work=$(mktemp -d /tmp/qv-pool-bounds.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; exit 1; }

# An authority of our own and a leaf for *.pool.test, localhost and 127.0.0.1:
# the origins' certificates, the interception's root store.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -subj /CN=pool-bench-ca \
  -days 2 -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/origin.key" -subj /CN=origin \
  -out "$work/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:*.pool.test,DNS:localhost,IP:127.0.0.1\n' > "$work/origin.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 2 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null

mkdir -p "$work/www"
echo hello > "$work/www/hello"
head -c $((32 << 20)) /dev/zero > "$work/www/big"

# An HTTP/2 origin that answers the first request of each connection and
# refuses every later stream with REFUSED_STREAM.
cat > "$work/refusing_origin.py" <<'PY'
import socket, ssl, struct, sys, threading
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["h2"])
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
def read(tls, count):
    data = b""
    while len(data) < count:
        chunk = tls.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data
def serve(connection):
    try:
        tls = context.wrap_socket(connection, server_side=True)
        read(tls, 24)
        tls.sendall(frame(4, 0, 0))
        answered = False
        while True:
            head = read(tls, 9)
            length = int.from_bytes(head[:3], "big")
            kind, flags, stream = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            read(tls, length)
            if kind == 4 and not flags & 1:
                tls.sendall(frame(4, 1, 0))
            elif kind == 6 and not flags & 1:
                tls.sendall(frame(6, 1, 0, b"\0" * 8))
            elif kind == 1 and not answered:
                answered = True
                tls.sendall(frame(1, 4, stream, b"\x88") + frame(0, 1, stream, b"ok\n"))
            elif kind == 1:
                tls.sendall(frame(3, 0, stream, struct.pack(">I", 7)))
            elif kind == 7:
                break
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        connection.close()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1024)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
PY

figures() {  # PID: "fds N, RSS M MiB"
  echo "fds $(ls "/proc/$1/fd" | wc -l), RSS $(($(awk '/VmRSS/ {print $2}' "/proc/$1/status") / 1024)) MiB"
}
upstream_connections() {  # PID ORIGIN_PORT
  ss -Htnp state established "( dport = :$2 )" | grep -c "pid=$1," || true
}

# Starts the harness ($1) under `ulimit -n $2` ("-": as it is) with the names of $3 hosts
# h1.pool.test... resolved to 127.0.0.1; sets hpid and hport.
start_harness() {  # HARNESS FD_LIMIT HOSTS
  local out=$work/harness-$RANDOM.out config=$work/harness.json
  python3 - "$3" "$THREADS" "$work/ca.pem" "$testdata" > "$config" <<'PY'
import json, sys
hosts, threads, roots, testdata = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
resolve = {f"h{i}.pool.test": ["127.0.0.1"] for i in range(1, hosts + 1)}
resolve["localhost"] = ["127.0.0.1"]
print(json.dumps({"enabled": True, "mode": "limited", "allow_local_binding": True, "domains": {"allow": ["*"]},
                  "threads": threads, "socks5": False, "resolve": resolve,
                  "mitm": {"ca_cert": f"{testdata}/ca.pem", "ca_key": f"{testdata}/ca.key", "root_store": roots}}))
PY
  (if [[ $2 != - ]]; then ulimit -n "$2"; fi; exec "$1" --config "$config" --log-level warn) > "$out" &
  hpid=$!
  pids+=("$hpid")
  harness_out=$out
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.1; done
  hport=$(head -1 "$out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')
  [[ -n $hport ]] || { echo "the harness did not start" >&2; exit 1; }
}
stop_harness() {
  kill "$hpid" 2>/dev/null || true
  wait "$hpid" 2>/dev/null || true
  # Reaped: its id is no longer ours to end.
  local kept=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$hpid" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

fetch() {  # URL [CURL ARGS...]: the status, "000" on failure
  local url=$1
  shift
  curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert "$testdata/ca.pem" -p -x "http://127.0.0.1:$hport" \
    "$@" "$url" || true
}

start_nghttpd() {  # STREAMS: sets nport
  nport=$(free_port)
  nghttpd -a 127.0.0.1 -m "$1" -d "$work/www" "$nport" "$work/origin.key" "$work/origin.pem" > /dev/null 2>&1 &
  pids+=($!)
  wait_port "$nport"
}

hosts_run() {  # NAME HARNESS HOSTS BATCH FD_LIMIT
  local name=$1 bin=$2 hosts=$3 batch=$4 limit=$5
  start_harness "$bin" "$limit" "$hosts"
  local before statuses=$work/statuses
  before=$(figures "$hpid")
  : > "$statuses"
  for ((i = 1; i <= hosts; i += batch)); do
    for ((j = i; j < i + batch && j <= hosts; ++j)); do
      fetch "https://h$j.pool.test:$nport/hello" >> "$statuses" &
    done
    wait_children
  done
  local others tmof at_end
  at_end=$(figures "$hpid")
  others=$(grep -o '[0-9]\{3\}' "$statuses" | grep -vc 200 || true)
  tmof=$(grep -c 'Too many open files' "$harness_out" || true)
  echo "$name: $hosts hosts: not 200: $others; 'Too many open files' lines: $tmof; before: $before; at the end: $at_end"
  if [[ $hosts -ge 1000 ]]; then
    sleep "$SETTLE"
    echo "$name:   $SETTLE s later: $(figures "$hpid")"
  fi
  stop_harness
}
wait_children() { for job in $(jobs -p); do [[ " ${pids[*]} " == *" $job "* ]] || wait "$job" 2>/dev/null || true; done; }

refused_run() {  # NAME HARNESS
  local name=$1 bin=$2 rport
  rport=$(free_port)
  python3 "$work/refusing_origin.py" "$rport" "$work/origin.pem" "$work/origin.key" & pids+=($!)
  wait_port "$rport"
  start_harness "$bin" - 1
  local ok=0
  for _ in $(seq 100); do [[ $(fetch "https://h1.pool.test:$rport/") == 200 ]] && ok=$((ok + 1)); done
  sleep 1
  echo "$name: 100 GETs, $ok answered 200: upstream connections $(upstream_connections "$hpid" "$rport"), $(figures "$hpid")"
  local urls=()
  for n in $(seq 100); do urls+=("https://h1.pool.test:$rport/$n"); done
  for _ in $(seq 10); do
    curl -s --http2 --parallel --parallel-max 100 --max-time 60 --cacert "$testdata/ca.pem" \
      -p -x "http://127.0.0.1:$hport" "${urls[@]}" > /dev/null 2>&1 &
  done
  wait_children
  sleep 1
  echo "$name: then 10 tunnels x 100 streams: upstream connections $(upstream_connections "$hpid" "$rport"), $(figures "$hpid")"
  sleep 10
  echo "$name:   10 s later: upstream connections $(upstream_connections "$hpid" "$rport"), $(figures "$hpid")"
  stop_harness
}

stalled_run() {  # NAME HARNESS
  local name=$1 bin=$2 stallers=() i
  start_harness "$bin" 512 1
  for i in $(seq 500); do
    # curl stops reading once the pipe to `sleep`, which reads nothing, is
    # full. Both are started from here, so that each is ended by its own id.
    mkfifo "$work/stall-$i"
    sleep 40 < "$work/stall-$i" &
    stallers+=($!)
    curl -s --http2 --max-time 40 --cacert "$testdata/ca.pem" -p -x "http://127.0.0.1:$hport" \
      "https://h1.pool.test:$nport/big" > "$work/stall-$i" 2> /dev/null &
    stallers+=($!)
    sleep 0.006
  done
  # Ended by the exit's cleanup too, should the run stop before they are.
  local kept=${#pids[@]}
  pids+=("${stallers[@]}")
  sleep 5
  local held started status took
  held="upstream connections $(upstream_connections "$hpid" "$nport"), $(figures "$hpid")"
  started=$(date +%s.%N)
  status=$(fetch "https://h1.pool.test:$nport/hello" --max-time 10)
  took=$(python3 -c "import time; print(f'{time.time() - $started:.2f}')")
  echo "$name: 500 stalled downloads: $held; bystander: $status in $took s"
  kill "${stallers[@]}" 2>/dev/null || true
  wait "${stallers[@]}" 2>/dev/null || true
  pids=("${pids[@]:0:kept}")
  rm -f "$work"/stall-*
  sleep 3
  echo "$name:   once they left: upstream connections $(upstream_connections "$hpid" "$nport"), $(figures "$hpid")"
  stop_harness
}

builds=()
[[ -z ${BASELINE_HARNESS:-} ]] || builds+=("before=$BASELINE_HARNESS")
builds+=("after=$harness")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); harness threads $THREADS"
for scenario in "${scenarios[@]}"; do
  for entry in "${builds[@]}"; do
    name=${entry%%=*} bin=${entry#*=}
    case $scenario in
      hosts300) start_nghttpd 100; hosts_run "$name" "$bin" 300 30 256 ;;
      hosts4000) start_nghttpd 100; hosts_run "$name" "$bin" 4000 50 - ;;
      refused) refused_run "$name" "$bin" ;;
      stalled) start_nghttpd 1; stalled_run "$name" "$bin" ;;
      *) echo "unknown scenario $scenario" >&2; exit 2 ;;
    esac
  done
done
