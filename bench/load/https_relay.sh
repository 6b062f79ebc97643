#!/usr/bin/env bash
# Load figures of the HTTPS relay (TLS passthrough routed by SNI) beside
# HAProxy (mode tcp, req.ssl_sni, option splice-auto) and nginx (stream,
# ssl_preread), all on loopback in front of one nginx TLS origin:
#   - bulk: one 100 MiB download and one 100 MiB upload (PUT) through each
#     relay, repeated, with curl;
#   - new connections: N requests with curl, each on a new TCP connection with
#     a full TLS handshake (no session reuse; the origin closes after each).
# For each relay: wall-clock rates and the relay's own CPU time (utime+stime
# from /proc/PID/stat, all its processes). Every relay runs 2 threads or
# workers. The relays listen on the same port of 127.0.0.1 (veilgate, which
# relays to the port the client arrived on), 127.0.0.3 (HAProxy) and
# 127.0.0.4 (nginx); the origin on 127.0.0.2; veilgate resolves the name per
# connection through knotd on 127.0.0.2 (the others have the origin fixed).
#   bench/load/https_relay.sh [build-folder]
#       VG_RELAY_BULK_MIB=100 VG_RELAY_BULK_RUNS=3 VG_RELAY_CONNS=3000 VG_RELAY_PARALLEL=8
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bin=$build/veilgate
mib=${VG_RELAY_BULK_MIB:-100}
runs=${VG_RELAY_BULK_RUNS:-3}
conns=${VG_RELAY_CONNS:-3000}
parallel=${VG_RELAY_PARALLEL:-8}

[ -x "$bin" ] || { echo "https_relay: $bin is not built"; exit 1; }
for tool in haproxy nginx knotd curl openssl; do
  command -v "$tool" >/dev/null || { echo "https_relay: $tool missing (scripts/install-deps)"; exit 1; }
done
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
[ -f "$stream_module" ] || { echo "https_relay: nginx stream module missing (libnginx-mod-stream)"; exit 1; }

# tmpfs: the uploaded files and the origin's body buffers never touch a disk.
tmp=$(mktemp -d /dev/shm/vg-https-relay.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port free on every loopback address used, and a few more free ones.
ports=$(/usr/bin/python3 - <<'PY'
import socket
def free(addrs):
    while True:
        s = socket.socket(); s.bind(("127.0.0.2", 0)); p = s.getsockname()[1]; s.close()
        try:
            for a in addrs:
                t = socket.socket(); t.bind((a, p)); t.close()
            return p
        except OSError:
            continue
print(free(["127.0.0.1", "127.0.0.3", "127.0.0.4"]), *(free(["127.0.0.1"]) for _ in range(3)))
PY
)
read -r port knot_port dns_port http_port <<<"$ports"
hz=$(getconf CLK_TCK)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"

wait_tcp() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.05; done
             echo "https_relay: nothing listens on $1:$2"; exit 1; }

# ---- origin, resolver ----------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=shop.example.test \
  -addext subjectAltName=DNS:shop.example.test -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
mkdir -p "$tmp/www/upload" "$tmp/origin" "$tmp/nginx"
head -c $((mib << 20)) /dev/urandom >"$tmp/www/blob"
cat >"$tmp/origin.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $tmp/origin/nginx.pid;
error_log $tmp/origin/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/origin/body;
  proxy_temp_path $tmp/origin/proxy;
  fastcgi_temp_path $tmp/origin/fastcgi;
  uwsgi_temp_path $tmp/origin/uwsgi;
  scgi_temp_path $tmp/origin/scgi;
  server {
    listen 127.0.0.2:$port ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_session_cache off;
    ssl_session_tickets off;
    keepalive_timeout 0;
    root $tmp/www;
    location = /small { return 200 "ok\n"; }
    location /upload/ { dav_methods PUT; client_max_body_size 0; }
  }
}
CONF
nginx -c "$tmp/origin.conf" -p "$tmp/origin" -e "$tmp/origin/error.log" & pids+=($!)
wait_tcp 127.0.0.2 "$port"

{ echo '$ORIGIN example.test.'; echo '$TTL 300'; echo '@ SOA ns.example.test. hostmaster.example.test. 1 3600 900 604800 300'
  echo '@ NS ns.example.test.'; echo 'ns A 127.0.0.2'; echo 'shop A 127.0.0.2'; } >"$tmp/example.zone"
cat >"$tmp/knot.conf" <<CONF
server:
    rundir: "$tmp"
    listen: 127.0.0.2@$knot_port
database:
    storage: "$tmp"
log:
  - target: stderr
    any: error
zone:
  - domain: example.test.
    file: "$tmp/example.zone"
CONF
knotd -c "$tmp/knot.conf" >"$tmp/knot.log" 2>&1 & pids+=($!)
wait_tcp 127.0.0.2 "$knot_port"

# ---- the relays -------------------------------------------------------------------
cat >"$tmp/veilgate.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:$knot_port
  bind_dns_over_udp: 127.0.0.1:$dns_port
  bind_http: 127.0.0.1:$http_port
  bind_https: 127.0.0.1:$port
  public_ipv4: 127.0.0.1
  preferred_version: ipv4only
  allow_conn_to_local: true
  log_level: warn
CONF
NO_COLOR=true "$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" & veilgate_pid=$!; pids+=($veilgate_pid)
wait_tcp 127.0.0.1 "$port"

cat >"$tmp/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 4000
defaults
  mode tcp
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  option splice-auto
frontend tls
  bind 127.0.0.3:$port
  tcp-request inspect-delay 10s
  tcp-request content accept if { req.ssl_hello_type 1 }
  use_backend origin if { req.ssl_sni -m end .example.test }
backend origin
  server origin 127.0.0.2:$port
CONF
haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 & haproxy_pid=$!; pids+=($haproxy_pid)
wait_tcp 127.0.0.3 "$port"

cat >"$tmp/nginx.conf" <<CONF
load_module $stream_module;
$user_line
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4000; }
stream {
  map \$ssl_preread_server_name \$origin { default 127.0.0.2:$port; }
  server {
    listen 127.0.0.4:$port;
    ssl_preread on;
    proxy_pass \$origin;
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" -e "$tmp/nginx/error.log" & nginx_pid=$!; pids+=($nginx_pid)
wait_tcp 127.0.0.4 "$port"

# ---- measuring ---------------------------------------------------------------------
# CPU ticks (utime+stime) of a process and its child processes (nginx workers).
ticks() {
  local total=0 p
  [ "$1" = 0 ] && { echo 0; return; }
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields after the ")" that closes the command name: utime is the 12th, stime the 13th.
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

via() { echo "--resolve shop.example.test:$port:$1 --cacert $tmp/cert.pem"; }

# Prints: seconds-of-transfers relay-cpu-seconds
bulk() {  # address pid direction(down|up)
  local addr=$1 pid=$2 dir=$3 t0 t1 c0 c1 secs=0 i
  c0=$(ticks "$pid")
  for i in $(seq "$runs"); do
    if [ "$dir" = down ]; then
      t=$(curl -sS $(via "$addr") -o /dev/null -w '%{time_total}' "https://shop.example.test:$port/blob")
    else
      t=$(curl -sS $(via "$addr") -T "$tmp/www/blob" -o /dev/null -w '%{time_total}' \
            "https://shop.example.test:$port/upload/blob-$i")
      cmp -s "$tmp/www/blob" "$tmp/www/upload/blob-$i" || { echo "https_relay: upload through $addr damaged"; exit 1; }
      rm -f "$tmp/www/upload/blob-$i"
    fi
    secs=$(awk -v a="$secs" -v b="$t" 'BEGIN{print a + b}')
  done
  c1=$(ticks "$pid")
  echo "$secs $(awk -v d=$((c1 - c0)) -v hz="$hz" 'BEGIN{print d / hz}')"
}

# Prints: seconds ok-count relay-cpu-seconds
newconns() {  # address pid
  local addr=$1 pid=$2 c0 c1 t0 t1 ok
  c0=$(ticks "$pid")
  t0=$(date +%s.%N)
  ok=$(curl -sS --no-progress-meter --no-sessionid --parallel --parallel-max "$parallel" $(via "$addr") -o /dev/null \
         -w '%{http_code}\n' "https://shop.example.test:$port/small?[1-$conns]" | grep -c '^200$' || true)
  t1=$(date +%s.%N)
  c1=$(ticks "$pid")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}') $ok $(awk -v d=$((c1 - c0)) -v hz="$hz" 'BEGIN{print d / hz}')"
}

gib=$(awk -v m="$mib" -v r="$runs" 'BEGIN{print m * r / 1024}')
echo "https relay, loopback, 2 cores shared by client, origin and relay; ${runs}x ${mib} MiB each way; $conns new connections, $parallel in parallel"
printf '%-9s %14s %12s %14s %12s %10s %13s\n' relay "down MiB/s" "cpu s/GiB" "up MiB/s" "cpu s/GiB" "conn/s" "cpu us/conn"
row() {  # name address pid
  local name=$1 addr=$2 pid=$3 down up conn
  down=($(bulk "$addr" "$pid" down))
  up=($(bulk "$addr" "$pid" up))
  conn=($(newconns "$addr" "$pid"))
  [ "${conn[1]}" = "$conns" ] || echo "https_relay: only ${conn[1]} of $conns requests through $name succeeded"
  awk -v n="$name" -v m="$mib" -v r="$runs" -v g="$gib" -v ds="${down[0]}" -v dc="${down[1]}" -v us="${up[0]}" \
      -v uc="${up[1]}" -v cs="${conn[0]}" -v ok="${conn[1]}" -v cc="${conn[2]}" -v pid="$pid" 'BEGIN{
    printf "%-9s %14.0f %12s %14.0f %12s %10.0f %13s\n", n, m * r / ds, (pid ? sprintf("%.2f", dc / g) : "-"),
           m * r / us, (pid ? sprintf("%.2f", uc / g) : "-"), ok / cs, (pid ? sprintf("%.0f", cc * 1e6 / ok) : "-") }'
}
row direct 127.0.0.2 0
row veilgate 127.0.0.1 "$veilgate_pid"
row haproxy 127.0.0.3 "$haproxy_pid"
row nginx 127.0.0.4 "$nginx_pid"
