#!/usr/bin/env bash
# Load figures of the plain-HTTP relay: requests per second through veilgate
# and through HAProxy in mode http, both before the same nginx origin serving
# a small file on 127.0.0.2, driven by wrk on loopback, with the relay's CPU
# time per request (utime+stime from /proc/PID/stat) and veilgate's ratios to
# HAProxy; keep-alive clients and a new client connection per request.
#
# veilgate rows: a Host that is an address (no name lookup), the same with
# per-request logging at the default info level, and a Host that is a name,
# resolved per request through knotd as the upstream resolver (the
# destination guard looks every name up).
#   bench/load/http_relay.sh [build-folder]    VG_HTTP_LOAD_SECONDS=10 VG_HTTP_LOAD_CONNECTIONS=32
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init http_relay "${1:-}"
seconds=${VG_HTTP_LOAD_SECONDS:-10}
connections=${VG_HTTP_LOAD_CONNECTIONS:-32}
[ -x "$bin" ] || { echo "no veilgate binary at $bin (make release)"; exit 1; }
need wrk haproxy nginx knotd

# ---- the origin: nginx, one worker, a 612-byte page -----------------------------
origin_port=$(freeport 127.0.0.2)
start_nginx_origin "$origin_port"

# ---- the upstream resolver for the by-name run: knotd --------------------------
knot_port=$(freeport 127.0.0.2)
start_knotd test 127.0.0.2 "$knot_port" "shop A 127.0.0.2"

# One wrk run against 127.0.0.1:$1 with Host $2, the relay being process $3;
# $4, when given, is one more request header ("Connection: close": a new
# client connection per request). Prints: requests/s, CPU microseconds per
# request, errors; the figures also go to $tmp/last.
measure() {
  local port=$1 host=$2 pid=$3 extra=${4:-}
  local before after out requests errors
  local args=(-t 1 -c "$connections" -d "${seconds}s" -H "Host: $host")
  [ -n "$extra" ] && args+=(-H "$extra")
  before=$(cpu_ticks "$pid")
  out=$(timeout $((seconds + 30)) wrk "${args[@]}" "http://127.0.0.1:$port/index.html")
  after=$(cpu_ticks "$pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/' | tr '\n' ' ')
  awk -v r="$requests" -v t="$((after - before))" -v hz="$hz" -v s="$seconds" 'BEGIN {
    printf "%.0f %.1f\n", r / s, (r > 0 ? t / hz * 1e6 / r : 0) }' >"$tmp/last"
  read -r rate cpu <"$tmp/last"
  printf "%10s req/s   %6s us CPU/request   %s" "$rate" "$cpu" "$errors"
}

# Ratios of the last measure to the HAProxy row of the same load.
versus() {
  awk -v r="$rate" -v c="$cpu" -v hr="$ha_rate" -v hc="$ha_cpu" 'BEGIN {
    printf "  (%.2fx HAProxy req/s, %.2fx its CPU/request)\n", (hr > 0 ? r / hr : 0), (hc > 0 ? c / hc : 0) }'
}

# ---- HAProxy, mode http, 2 threads ---------------------------------------------------
haproxy_port=$(freeport)
cat >"$tmp/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
  http-reuse always
frontend front
  bind 127.0.0.1:$haproxy_port
  default_backend origin
backend origin
  server o1 127.0.0.2:$origin_port
CONF
haproxy -f "$tmp/haproxy.cfg" -db >"$tmp/haproxy.log" 2>&1 & haproxy_pid=$!; pids+=($haproxy_pid)
waitport 127.0.0.1 "$haproxy_port"

# ---- veilgate, one at log level warn and one at info (two lines per request) ------------
start_veilgate() {  # $1 log level; leaves the HTTP port in vg_port and the pid in vg_pid
  relay_config "$tmp/veilgate-$1.yaml" "udp://127.0.0.2:$knot_port" "$1"
  NO_COLOR=true "$bin" --config "$tmp/veilgate-$1.yaml" 2>"$tmp/veilgate-$1.log" & vg_pid=$!; pids+=($vg_pid)
  waitport 127.0.0.1 "$http_port"
  vg_port=$http_port
}
start_veilgate warn; warn_port=$vg_port; warn_pid=$vg_pid
start_veilgate info; info_port=$vg_port; info_pid=$vg_pid

# Three loads: keep-alive with 8 client connections (within the 10 idle
# destination connections the shared pool keeps per destination) and with
# 32 (each client keeps its own destination connection between requests),
# and a new client connection per request.
for load in "keep-alive:8" "keep-alive:$connections" "new connection per request:$connections"; do
  kind=${load%%:*}; connections=${load##*:}
  extra=""; [ "$kind" = "keep-alive" ] || extra="Connection: close"
  echo "HTTP relay, $kind, GET of a 612-byte page, wrk -t1 -c$connections -d${seconds}s, 2 cores shared by all" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
  printf "  %-44s" "HAProxy 2.6 mode http (nbthread 2):"
  measure "$haproxy_port" "127.0.0.2:$origin_port" "$haproxy_pid" "$extra"; echo
  ha_rate=$rate; ha_cpu=$cpu
  printf "  %-44s" "veilgate, Host an address, log_level warn:"
  measure "$warn_port" "127.0.0.2:$origin_port" "$warn_pid" "$extra"; versus
  printf "  %-44s" "veilgate, Host a name (knotd), level warn:"
  measure "$warn_port" "shop.test:$origin_port" "$warn_pid" "$extra"; versus
  printf "  %-44s" "veilgate, Host an address, log_level info:"
  measure "$info_port" "127.0.0.2:$origin_port" "$info_pid" "$extra"; versus
done
