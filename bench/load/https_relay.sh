#!/usr/bin/env bash
# Load figures of the HTTPS relay (TLS passthrough routed by SNI) beside
# HAProxy (mode tcp, req.ssl_sni, option splice-auto) and nginx (stream,
# ssl_preread), all on loopback in front of one nginx TLS origin:
#   - bulk: one 100 MiB download and one 100 MiB upload (PUT) through each
#     relay, repeated, with curl;
#   - new connections: N requests with curl, each on a new TCP connection with
#     a full TLS handshake (no session reuse; the origin closes after each);
#   - keep-alive: N requests with curl over a few kept-alive connections
#     (one TLS handshake each, then request after request);
#   - idle connections: 5,000 and then VG_RELAY_IDLE (20,000) connections held
#     open through each relay at once (ClientHello sent, ServerHello back,
#     then silence), with the relay's resident memory and descriptors per
#     connection (from /proc) and the ratios to HAProxy and nginx.
# For each relay: wall-clock rates and the relay's own CPU time (utime+stime
# from /proc/PID/stat, all its processes); the new-connection and keep-alive
# loads run in interleaved rounds, and their medians are shown. Every relay runs 2 threads or
# workers. The relays listen on the same port of 127.0.0.1 (veilgate, which
# relays to the port the client arrived on), 127.0.0.3 (HAProxy) and
# 127.0.0.4 (nginx); the origin on 127.0.0.2; veilgate resolves the name per
# connection through knotd on 127.0.0.2 (the others have the origin fixed).
#   bench/load/https_relay.sh [build-folder]
#       VG_RELAY_BULK_MIB=100 VG_RELAY_BULK_RUNS=3 VG_RELAY_CONNS=3000 VG_RELAY_PARALLEL=8
#       VG_RELAY_KA_REQUESTS=20000 VG_RELAY_ROUNDS=3 (new-connection and keep-alive rounds; medians shown)
#       VG_RELAY_SHOW_ROUNDS=1 (each round's CPU figures too)
#       VG_RELAY_IDLE=20000 VG_RELAY_IDLE_ONLY=1 (the idle figures alone)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
# tmpfs: the uploaded files and the origin's body buffers never touch a disk.
bench_init https_relay "${1:-}" /dev/shm
mib=${VG_RELAY_BULK_MIB:-100}
runs=${VG_RELAY_BULK_RUNS:-3}
conns=${VG_RELAY_CONNS:-3000}
rounds=${VG_RELAY_ROUNDS:-3}
ka_requests=${VG_RELAY_KA_REQUESTS:-20000}
parallel=${VG_RELAY_PARALLEL:-8}
idle=${VG_RELAY_IDLE:-20000}
# Each relay holds two descriptors per connection, the client and the origin
# one: every process started here gets room for 2 x idle. Raising the hard
# limit needs CAP_SYS_RESOURCE; without it, as many connections as it allows.
want_fds=$((2 * idle + 1000))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ]; then
  if ! ulimit -Hn "$want_fds" 2>/dev/null; then
    idle=$(( ($(ulimit -Hn) - 1000) / 2 ))
    echo "https_relay: the descriptor limit ($(ulimit -Hn)) allows $idle idle connections per relay"
  fi
fi
ulimit -Sn "$(ulimit -Hn)"
conn_cap=$((2 * idle + 200))  # nginx counts both sides of a relayed connection

[ -x "$bin" ] || { echo "https_relay: $bin is not built"; exit 1; }
need haproxy nginx knotd curl openssl strace
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
[ -f "$stream_module" ] || { echo "https_relay: nginx stream module missing (libnginx-mod-stream)"; exit 1; }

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
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"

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
worker_rlimit_nofile $conn_cap;
events { worker_connections $conn_cap; }
http {
  access_log off;
  client_header_timeout 600s;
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
    location = /kept { keepalive_timeout 600s; keepalive_requests 1000000; return 200 "ok\n"; }
    location /upload/ { dav_methods PUT; client_max_body_size 0; }
  }
}
CONF
nginx -c "$tmp/origin.conf" -p "$tmp/origin" -e "$tmp/origin/error.log" & pids+=($!)
waitport 127.0.0.2 "$port"

start_knotd example.test 127.0.0.2 "$knot_port" "shop A 127.0.0.2"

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
waitport 127.0.0.1 "$port"

cat >"$tmp/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn $((idle + 200))
  # HAProxy reserves about 2.5 descriptors per connection; it holds two per
  # idle one, so a limit below its reserve is only warned about.
  no strict-limits
defaults
  mode tcp
  timeout connect 10s
  timeout client 10m
  timeout server 10m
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
waitport 127.0.0.3 "$port"

cat >"$tmp/nginx.conf" <<CONF
load_module $stream_module;
$user_line
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
worker_rlimit_nofile $conn_cap;
events { worker_connections $conn_cap; }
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
waitport 127.0.0.4 "$port"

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

# Prints: seconds ok-count relay-cpu-seconds
keptalive() {  # address pid
  local addr=$1 pid=$2 c0 c1 t0 t1 ok
  c0=$(ticks "$pid")
  t0=$(date +%s.%N)
  ok=$(curl -sS --no-progress-meter --parallel --parallel-max "$parallel" $(via "$addr") -o /dev/null \
         -w '%{http_code}\n' "https://shop.example.test:$port/kept?[1-$ka_requests]" | grep -c '^200$' || true)
  t1=$(date +%s.%N)
  c1=$(ticks "$pid")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}') $ok $(awk -v d=$((c1 - c0)) -v hz="$hz" 'BEGIN{print d / hz}')"
}

gib=$(awk -v m="$mib" -v r="$runs" 'BEGIN{print m * r / 1024}')
echo "https relay, loopback, 2 cores shared by client, origin and relay; ${runs}x ${mib} MiB each way;" \
     "$conns new connections and $ka_requests kept-alive requests, $parallel in parallel, medians of $rounds rounds" \
     "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-9s %11s %10s %11s %10s %9s %12s %9s %11s\n' relay "down MiB/s" "cpu s/GiB" "up MiB/s" "cpu s/GiB" \
       "conn/s" "cpu us/conn" "ka req/s" "cpu us/req"
declare -A cpu_down=() cpu_up=() cpu_conn=() cpu_ka=() bulk_row=() conn_rates=() conn_cpus=() ka_rates=() ka_cpus=()
# The median of the numbers given.
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# The bulk transfers of one relay.
bulk_of() {  # name address pid
  local name=$1 addr=$2 pid=$3 down up
  down=($(bulk "$addr" "$pid" down))
  up=($(bulk "$addr" "$pid" up))
  cpu_down[$name]=$(awk -v c="${down[1]}" -v g="$gib" 'BEGIN{print c / g}')
  cpu_up[$name]=$(awk -v c="${up[1]}" -v g="$gib" 'BEGIN{print c / g}')
  bulk_row[$name]="${down[0]} ${up[0]}"
}
# One round of new connections and kept-alive requests through one relay:
# rates and CPU per connection or request are kept for the medians.
round_of() {  # name address pid
  local name=$1 addr=$2 pid=$3 conn ka ok kok
  conn=($(newconns "$addr" "$pid"))
  ka=($(keptalive "$addr" "$pid"))
  [ "${conn[1]}" = "$conns" ] || echo "https_relay: only ${conn[1]} of $conns requests through $name succeeded"
  [ "${ka[1]}" = "$ka_requests" ] || echo "https_relay: only ${ka[1]} of $ka_requests kept-alive requests through $name succeeded"
  ok=${conn[1]} kok=${ka[1]}; [ "$ok" -gt 0 ] || ok=1; [ "$kok" -gt 0 ] || kok=1
  conn_rates[$name]+=" $(awk -v n="$ok" -v s="${conn[0]}" 'BEGIN{print n / s}')"
  conn_cpus[$name]+=" $(awk -v c="${conn[2]}" -v n="$ok" 'BEGIN{print c * 1e6 / n}')"
  ka_rates[$name]+=" $(awk -v n="$kok" -v s="${ka[0]}" 'BEGIN{print n / s}')"
  ka_cpus[$name]+=" $(awk -v c="${ka[2]}" -v n="$kok" 'BEGIN{print c * 1e6 / n}')"
}
row() {  # name pid
  local name=$1 pid=$2 b
  b=(${bulk_row[$name]})
  cpu_conn[$name]=$(median ${conn_cpus[$name]})
  cpu_ka[$name]=$(median ${ka_cpus[$name]})
  awk -v n="$name" -v m="$mib" -v r="$runs" -v ds="${b[0]}" -v us="${b[1]}" -v cr="$(median ${conn_rates[$name]})" \
      -v kr="$(median ${ka_rates[$name]})" -v pid="$pid" -v dc="${cpu_down[$name]}" -v uc="${cpu_up[$name]}" \
      -v cc="${cpu_conn[$name]}" -v kc="${cpu_ka[$name]}" 'BEGIN{
    printf "%-9s %11.0f %10s %11.0f %10s %9.0f %12s %9.0f %11s\n", n, m * r / ds, (pid ? sprintf("%.2f", dc) : "-"),
           m * r / us, (pid ? sprintf("%.2f", uc) : "-"), cr, (pid ? sprintf("%.0f", cc) : "-"),
           kr, (pid ? sprintf("%.1f", kc) : "-") }'
}
if [ "${VG_RELAY_IDLE_ONLY:-0}" != 1 ]; then
  relays=("direct 127.0.0.2 0" "veilgate 127.0.0.1 $veilgate_pid" "haproxy 127.0.0.3 $haproxy_pid"
          "nginx 127.0.0.4 $nginx_pid")
  for r in "${relays[@]}"; do bulk_of $r; done
  # New connections and kept-alive requests in interleaved rounds, relay after
  # relay: on two shared cores one run moves by a tenth or more with whatever
  # else runs, and a slow stretch then falls on every relay alike.
  for _ in $(seq "$rounds"); do
    for r in "${relays[@]}"; do round_of $r; done
  done
  for r in "${relays[@]}"; do read -r name _ pid <<<"$r"; row "$name" "$pid"; done
  [ -n "${VG_RELAY_SHOW_ROUNDS:-}" ] && for r in "${relays[@]}"; do read -r name _ <<<"$r"; echo "  $name rounds: conn us ${conn_cpus[$name]}; ka us ${ka_cpus[$name]}"; done
  echo "veilgate's CPU as a multiple of the others' (below 1: veilgate spends less)"
  printf '%-9s %10s %10s %12s %11s\n' versus "s/GiB down" "s/GiB up" "us/conn" "us/request"
  for other in haproxy nginx; do
    awk -v n="$other" -v a="${cpu_down[veilgate]}" -v b="${cpu_down[$other]}" -v c="${cpu_up[veilgate]}" \
        -v d="${cpu_up[$other]}" -v e="${cpu_conn[veilgate]}" -v f="${cpu_conn[$other]}" \
        -v g="${cpu_ka[veilgate]}" -v h="${cpu_ka[$other]}" 'function r(x, y) { return y > 0 ? sprintf("%.2fx", x / y) : "-" }
      BEGIN { printf "%-9s %10s %10s %12s %11s\n", n, r(a, b), r(c, d), r(e, f), r(g, h) }'
  done
  # What one new connection costs in system calls, counted by strace (which
  # slows the relay down, so these runs are not timed).
  echo "system calls per new connection (strace -c -f, $((conns / 6)) connections each):"
  saved_conns=$conns; conns=$((conns / 6))
  for r in veilgate:127.0.0.1:$veilgate_pid haproxy:127.0.0.3:$haproxy_pid; do
    IFS=: read -r name addr pid <<<"$r"
    strace -c -f -p "$pid" -o "$tmp/strace.$name" 2>/dev/null & tracer=$!
    sleep 1  # strace attaches to every thread
    conn=($(newconns "$addr" "$pid"))
    kill -INT "$tracer" 2>/dev/null; wait "$tracer" 2>/dev/null || true
    syscalls_per "${conn[1]}" "$tmp/strace.$name" "$name"
  done
  conns=$saved_conns
fi

# ---- idle connections ----------------------------------------------------------------
# Resident KiB and open descriptors of a process and its children.
rss_kib() { local t=0 p; for p in "$1" $(pgrep -P "$1" || true); do
  t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
fds() { local t=0 p; for p in "$1" $(pgrep -P "$1" || true); do
  t=$((t + $(ls "/proc/$p/fd" | wc -l))); done; echo "$t"; }

# Prints: held rss-KiB-per-connection descriptors-per-connection
hold() {  # address pid count
  local addr=$1 pid=$2 n=$3 r0 f0 r1 f1 out holder
  r0=$(rss_kib "$pid"); f0=$(fds "$pid")
  rm -f "$tmp/hold.in" "$tmp/hold.out"; mkfifo "$tmp/hold.in"
  timeout 300 /usr/bin/python3 "$root/bench/load/idle_tls.py" "$addr" "$port" "$n" \
    "$root/tests/https/fixtures/openssl_tls13.bin" 240 <"$tmp/hold.in" >"$tmp/hold.out" & holder=$!
  exec 5>"$tmp/hold.in"  # the holder's standard input: closing it lets the connections go
  for _ in $(seq 3000); do [ -s "$tmp/hold.out" ] && break; sleep 0.1; done
  out=$(head -1 "$tmp/hold.out"); [ -n "$out" ] || out="held 0 failed $n"
  sleep 1  # the last ServerHellos leave the relay's buffers
  r1=$(rss_kib "$pid"); f1=$(fds "$pid")
  exec 5>&-; wait "$holder" 2>/dev/null || true
  set -- $out
  awk -v h="$2" -v r=$((r1 - r0)) -v f=$((f1 - f0)) 'BEGIN{ if (h == 0) h = 1; printf "%d %.2f %.2f\n", h, r / h, f / h }'
}

for n in $( [ "$idle" -gt 5000 ] && echo 5000) "$idle"; do
  echo "idle relayed TLS connections: $n held at once through each relay (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '%-9s %8s %12s %10s %16s %16s\n' relay held "KiB/conn" "fds/conn" "KiB vs haproxy" "KiB vs nginx"
  declare -A kib=() fd=() got=()
  for r in veilgate:127.0.0.1:$veilgate_pid haproxy:127.0.0.3:$haproxy_pid nginx:127.0.0.4:$nginx_pid; do
    IFS=: read -r name addr pid <<<"$r"
    res=($(hold "$addr" "$pid" "$n"))
    got[$name]=${res[0]}; kib[$name]=${res[1]}; fd[$name]=${res[2]}
    sleep 3  # closed connections leave the relay
  done
  for name in veilgate haproxy nginx; do
    awk -v n="$name" -v h="${got[$name]}" -v k="${kib[$name]}" -v f="${fd[$name]}" -v kh="${kib[haproxy]}" \
        -v kn="${kib[nginx]}" 'BEGIN{ printf "%-9s %8d %12.2f %10.2f %16s %16s\n", n, h, k, f,
        (kh > 0 ? sprintf("%.2fx", k / kh) : "-"), (kn > 0 ? sprintf("%.2fx", k / kn) : "-") }'
  done
done
