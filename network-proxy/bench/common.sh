# Sourced by the comparison scripts: a scratch folder whose servers are
# stopped on exit, free ports, and the nginx origin.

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

# Starts nginx on core 0 serving $work/www (/1k, /1m and /1g) and sets
# origin_port.
start_origin() {
  origin_port=$(free_port)
  mkdir -p "$work/www"
  head -c 1024 /dev/urandom > "$work/www/1k"
  head -c $((1 << 20)) /dev/urandom > "$work/www/1m"
  truncate -s 1G "$work/www/1g"
  start_nginx "server { listen 127.0.0.1:$origin_port; root $work/www; sendfile on; }"
  wait_port "$origin_port"
}

# Starts nginx on core 0 with the given server block (its listen line and
# anything else it needs).
start_nginx() {  # SERVER_BLOCK
  mkdir -p "$work/nginx"
  # Servers started as root drop to an unprivileged user that must read and
  # write here.
  chmod -R a+rwX "$work"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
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
  $PIN 0 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" & pids+=($!)
}

# Starts the harness on core 1 with the JSON configuration $1; sets
# harness_http_port and harness_socks5_port.
start_harness() {
  echo "$1" > "$work/harness.json"
  $PIN 1 "$harness" --config "$work/harness.json" --log-level error > "$work/harness.out" & pids+=($!)
  for _ in $(seq 100); do [[ -s $work/harness.out ]] && break; sleep 0.1; done
  harness_http_port=$(head -1 "$work/harness.out" | sed 's/.*"http":"127.0.0.1:\([0-9]*\)".*/\1/')
  harness_socks5_port=$(head -1 "$work/harness.out" | sed -n 's/.*"socks5":"127.0.0.1:\([0-9]*\)".*/\1/p')
}
