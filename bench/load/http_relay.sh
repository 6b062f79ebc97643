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
#   bench/load/http_relay.sh [build-folder]
#     VG_HTTP_LOAD_SECONDS=5 VG_HTTP_LOAD_CONNECTIONS=32 VG_HTTP_LOAD_ROUNDS=3
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init http_relay "${1:-}"
seconds=${VG_HTTP_LOAD_SECONDS:-5}
rounds=${VG_HTTP_LOAD_ROUNDS:-3}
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
# client connection per request). Leaves requests/s and CPU microseconds
# per request in rate and cpu, and wrk's error lines in errors.
measure() {
  local port=$1 host=$2 pid=$3 extra=${4:-}
  local before after out requests
  local args=(-t 1 -c "$connections" -d "${seconds}s" -H "Host: $host")
  [ -n "$extra" ] && args+=(-H "$extra")
  before=$(cpu_ticks "$pid")
  out=$(timeout $((seconds + 30)) wrk "${args[@]}" "http://127.0.0.1:$port/index.html")
  after=$(cpu_ticks "$pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/' | tr '\n' ' ')
  read -r rate cpu < <(awk -v r="$requests" -v t="$((after - before))" -v hz="$hz" -v s="$seconds" 'BEGIN {
    printf "%.0f %.1f\n", r / s, (r > 0 ? t / hz * 1e6 / r : 0) }')
}

# The median of the numbers given.
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# ---- HAProxy, mode http, 2 threads ---------------------------------------------------
# Two instances: as usually run (its server connections kept and shared
# between clients, whatever a client asks), and with "option httpclose",
# which carries a client's close to the server connection as the relay
# must (a reference for the new-connection load only).
start_haproxy() {  # $1 name, $2 extra defaults line; leaves the port in ha_port and the pid in ha_pid
  ha_port=$(freeport)
  cat >"$tmp/haproxy-$1.cfg" <<CONF
global
  nbthread 2
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  $2
frontend front
  bind 127.0.0.1:$ha_port
  default_backend origin
backend origin
  server o1 127.0.0.2:$origin_port
CONF
  haproxy -f "$tmp/haproxy-$1.cfg" -db >"$tmp/haproxy-$1.log" 2>&1 & ha_pid=$!; pids+=($ha_pid)
  waitport 127.0.0.1 "$ha_port"
}
start_haproxy keep "option http-keep-alive
  http-reuse always"; keep_port=$ha_port; keep_pid=$ha_pid
start_haproxy close "option httpclose"; close_port=$ha_port; close_pid=$ha_pid

# ---- veilgate, one at log level warn and one at info (two lines per request) ------------
start_veilgate() {  # $1 log level; leaves the HTTP port in vg_port and the pid in vg_pid
  relay_config "$tmp/veilgate-$1.yaml" "udp://127.0.0.2:$knot_port" "$1"
  NO_COLOR=true "$bin" --config "$tmp/veilgate-$1.yaml" 2>"$tmp/veilgate-$1.log" & vg_pid=$!; pids+=($vg_pid)
  waitport 127.0.0.1 "$http_port"
  vg_port=$http_port
}
start_veilgate warn; warn_port=$vg_port; warn_pid=$vg_pid
start_veilgate info; info_port=$vg_port; info_pid=$vg_pid

# The rows of one load: a label, then port, Host and pid of what is measured.
rows_for() {  # $1 the load's kind
  row_labels=("HAProxy 2.6 mode http (nbthread 2):")
  row_specs=("$keep_port 127.0.0.2:$origin_port $keep_pid")
  if [ "$1" != "keep-alive" ]; then
    row_labels+=("HAProxy, option httpclose:")
    row_specs+=("$close_port 127.0.0.2:$origin_port $close_pid")
  fi
  row_labels+=("veilgate, Host an address, log_level warn:" "veilgate, Host a name (knotd), level warn:"
               "veilgate, Host an address, log_level info:")
  row_specs+=("$warn_port 127.0.0.2:$origin_port $warn_pid" "$warn_port shop.test:$origin_port $warn_pid"
              "$info_port 127.0.0.2:$origin_port $info_pid")
}

# Three loads: keep-alive with 8 client connections (within the 10 idle
# destination connections the shared pool keeps per destination) and with
# 32 (each client keeps its own destination connection between requests),
# and a new client connection per request. Each load runs its rows in
# turn, $rounds times over, and reports each row's medians: on two shared
# cores one run moves by a tenth or more either way with what else runs,
# and interleaved rounds give every row the same conditions.
for load in "keep-alive:8" "keep-alive:$connections" "new connection per request:$connections"; do
  kind=${load%%:*}; connections=${load##*:}
  extra=""; [ "$kind" = "keep-alive" ] || extra="Connection: close"
  rows_for "$kind"
  echo "HTTP relay, $kind, GET of a 612-byte page, wrk -t1 -c$connections -d${seconds}s, median of $rounds" \
       "interleaved rounds, 2 cores shared by all (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  declare -A rates=() cpus=() errs=()
  for ((round = 0; round < rounds; round++)); do
    for i in "${!row_specs[@]}"; do
      read -r port host pid <<<"${row_specs[$i]}"
      measure "$port" "$host" "$pid" "$extra"
      rates[$i]+=" $rate"; cpus[$i]+=" $cpu"; errs[$i]+="$errors"
    done
  done
  for i in "${!row_specs[@]}"; do
    # shellcheck disable=SC2086
    rate=$(median ${rates[$i]}); cpu=$(median ${cpus[$i]})
    printf "  %-44s%10s req/s   %6s us CPU/request" "${row_labels[$i]}" "$rate" "$cpu"
    if [ "$i" = 0 ]; then
      ha_rate=$rate; ha_cpu=$cpu; close_rate=0; echo "   ${errs[$i]}"
    elif [ "${row_labels[$i]}" = "HAProxy, option httpclose:" ]; then
      close_rate=$rate; close_cpu=$cpu; echo "   ${errs[$i]}"
    else
      awk -v r="$rate" -v c="$cpu" -v hr="$ha_rate" -v hc="$ha_cpu" -v cr="$close_rate" -v cc="${close_cpu:-0}" \
          -v e="${errs[$i]}" 'BEGIN {
        printf "  (%.2fx HAProxy req/s, %.2fx its CPU/request", r / hr, c / hc
        if (cr > 0) printf "; %.2fx and %.2fx httpclose", r / cr, c / cc
        printf ")   %s\n", e }'
    fi
  done
  unset rates cpus errs
done
