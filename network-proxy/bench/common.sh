# Sourced by the comparison scripts: a scratch folder whose servers are
# stopped on exit, free ports, the nginx origin, and the pinning they share.
#
# Pinning (one machine of 8 cores): the origin on ORIGIN_CORES (0,1, one
# nginx worker per core), every proxy on the same PROXY_CORES (2,3), each
# with as many threads, workers or processes as it has cores there, and the
# load clients on CLIENT_CORES (4-7). Proxies are measured one after the
# other, so they never share those cores at once.
ORIGIN_CORES=${ORIGIN_CORES:-0,1}
PROXY_CORES=${PROXY_CORES:-2,3}
CLIENT_CORES=${CLIENT_CORES:-4-7}
cores_in() { python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"; }
PROXY_THREADS=${PROXY_THREADS:-$(cores_in "$PROXY_CORES")}
CLIENT_THREADS=$(cores_in "$CLIENT_CORES")

work=$(mktemp -d /tmp/qv-proxy-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# "$PIN CORES command...": runs a command on the given cores, at raised
# priority where allowed, so that other work on the machine disturbs the
# numbers less (equally for every server measured). A plain command prefix,
# not a function, so that $! is the server itself.
PIN="nice -n ${BENCH_NICE:--10} taskset -c"
# The scheduler shares CPU time between sessions first (autogroups), so the
# script runs in a session of its own (see the top of each script) and
# raises that session's priority where allowed.
echo "${BENCH_NICE:--10}" 2>/dev/null > /proc/self/autogroup || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; exit 1; }

# Makes $work/origin.pem and $work/origin.key: a leaf for 127.0.0.1 issued by
# the test authority in $testdata.
make_origin_cert() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/origin.key" \
    -subj /CN=origin -out "$work/origin.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > "$work/origin.ext"
  openssl x509 -req -in "$work/origin.csr" -CA "$testdata/ca.pem" -CAkey "$testdata/ca.key" -CAcreateserial \
    -CAserial "$work/ca.srl" -days 2 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null
}

# Starts nginx on ORIGIN_CORES serving $work/www (/1k, /1m and /1g) and sets
# origin_port; with "tls", also over TLS (a leaf of the test authority for
# 127.0.0.1) on tls_origin_port.
start_origin() {  # [tls]
  origin_port=$(free_port)
  mkdir -p "$work/www"
  head -c 1024 /dev/urandom > "$work/www/1k"
  head -c $((1 << 20)) /dev/urandom > "$work/www/1m"
  truncate -s 1G "$work/www/1g"
  # Read once, so that no download pays for filling the page cache.
  cat "$work/www/1g" > /dev/null
  local servers="server { listen 127.0.0.1:$origin_port; root $work/www; sendfile on; }"
  if [[ ${1:-} == tls ]]; then
    tls_origin_port=$(free_port)
    make_origin_cert
    servers+="
  server { listen 127.0.0.1:$tls_origin_port ssl; ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key; root $work/www; }"
  fi
  start_nginx "$servers"
  wait_port "$origin_port"
  [[ ${1:-} != tls ]] || wait_port "$tls_origin_port"
}

# Starts nginx on ORIGIN_CORES, one worker per core, with the given server
# blocks (their listen lines and anything else they need).
start_nginx() {  # SERVER_BLOCKS
  mkdir -p "$work/nginx"
  # Servers started as root drop to an unprivileged user that must read and
  # write here.
  chmod -R a+rwX "$work"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(cores_in "$ORIGIN_CORES");
worker_cpu_affinity auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  $1
}
CONF
  $PIN "$ORIGIN_CORES" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" & pids+=($!)
}

# Starts the harness on PROXY_CORES with the JSON configuration $1 (which
# should ask for PROXY_THREADS threads); sets harness_http_port and
# harness_socks5_port.
start_harness() {
  # Each harness has files of its own: a second one (BASELINE_HARNESS) must
  # not be read for the first one's ports, nor truncate its output.
  harnesses=$((${harnesses:-0} + 1))
  local config=$work/harness-$harnesses.json out=$work/harness-$harnesses.out
  echo "$1" > "$config"
  $PIN "$PROXY_CORES" "$harness" --config "$config" --log-level "${HARNESS_LOG_LEVEL:-error}" > "$out" & pids+=($!)
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.1; done
  harness_http_port=$(head -1 "$out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')
  harness_socks5_port=$(head -1 "$out" | sed -n 's/.*"socks5":"127.0.0.1:\([0-9]*\)".*/\1/p')
}

# With BASELINE_HARNESS naming another build's harness, starts it as
# start_harness does, with the configuration $1, so that a comparison
# measures it too in the same run; false without BASELINE_HARNESS.
start_baseline_harness() {
  [[ -n ${BASELINE_HARNESS:-} ]] || return 1
  [[ -x $BASELINE_HARNESS ]] || { echo "BASELINE_HARNESS $BASELINE_HARNESS is not an executable" >&2; exit 1; }
  harness=$BASELINE_HARNESS start_harness "$1"
}

# Ratios of our figures to every other proxy's, printed after a comparison's
# table: record_row NAME VALUE... once per row (each value's leading number
# counts; "-" or none is no figure), then print_ratios "COLUMN|COLUMN|...".
record_row() { echo "$*" >> "$work/rows"; }
print_ratios() {
  echo "ours / each: above 1 is ours ahead (for p99 latencies, below 1)"
  awk -v header="$1" '
    BEGIN { n = split(header, columns, "|") }
    { name[NR] = $1; for (i = 2; i <= NF; i++) value[NR, i - 1] = $i + 0; if ($1 == "ours") ours = NR }
    END {
      if (!ours) exit
      line = sprintf("%-16s", "")
      for (i = 1; i <= n; i++) line = line sprintf(" | %-14s", columns[i])
      print line
      for (r = 1; r <= NR; r++) {
        if (r == ours || name[r] == "direct") continue
        line = sprintf("%-16s", "ours / " name[r])
        for (i = 1; i <= n; i++) {
          a = value[ours, i]; b = value[r, i]
          line = line sprintf(" | %-14s", (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "-")
        }
        print line
      }
    }' "$work/rows"
}
