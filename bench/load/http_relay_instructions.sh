#!/usr/bin/env bash
# Instructions per request of the plain-HTTP relay, counted by callgrind: a
# figure that stays the same on a loaded machine, for before/after
# comparisons of the relay's own code (system calls and the kernel's work
# are not in it; http_relay.sh measures those). veilgate runs under
# valgrind --tool=callgrind before an nginx origin on 127.0.0.2; for each
# load wrk warms the relay for a while, the counters are zeroed, wrk runs
# again and the dumped instruction total is divided by its requests.
# VG_HTTP_IR_KEEP names a folder that keeps the dumps (for callgrind_annotate).
#   bench/load/http_relay_instructions.sh [build-folder]   VG_HTTP_IR_SECONDS=10 VG_HTTP_IR_LEVEL=warn
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init http_relay_instructions "${1:-}"
seconds=${VG_HTTP_IR_SECONDS:-10}
level=${VG_HTTP_IR_LEVEL:-warn}
[ -x "$bin" ] || { echo "no veilgate binary at $bin (make release)"; exit 1; }
need wrk nginx valgrind callgrind_control

origin_port=$(freeport 127.0.0.2)
start_nginx_origin "$origin_port"

# The Host is an address, so no name is looked up; the upstream resolver
# is set to a silent loopback port all the same, to keep every packet local.
silent_port=$(freeport 127.0.0.2)
relay_config "$tmp/veilgate.yaml" "udp://127.0.0.2:$silent_port" "$level"
NO_COLOR=true valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p" \
  "$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" & vg_pid=$!; pids+=($vg_pid)
waitport 127.0.0.1 "$http_port" 30  # valgrind starts slowly

# One load: $1 its name, $2 a one-word tag for the dump, $3 client
# connections, $4 one more request header.
count() {
  local name=$1 tag=$2 conns=$3 extra=${4:-}
  local args=(-t 1 -c "$conns" -d "${seconds}s" -H "Host: 127.0.0.2:$origin_port")
  [ -n "$extra" ] && args+=(-H "$extra")
  timeout $((seconds + 60)) wrk "${args[@]}" "http://127.0.0.1:$http_port/index.html" >/dev/null
  callgrind_control -z "$vg_pid" >/dev/null 2>&1
  local out requests file ir
  out=$(timeout $((seconds + 60)) wrk "${args[@]}" "http://127.0.0.1:$http_port/index.html")
  file=$(callgrind_dump "$tag" "$vg_pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  ir=$(callgrind_ir "$file")
  [ -n "${VG_HTTP_IR_KEEP:-}" ] && cp "$file" "$VG_HTTP_IR_KEEP/callgrind.$level.$tag"
  printf "  %-36s %8s requests  %8d instructions/request\n" "$name:" "$requests" $((ir / requests))
}
echo "HTTP relay under callgrind, log_level $level, wrk -t1 -d${seconds}s, GET of a 612-byte page"
count "keep-alive, 8 connections" ka8 8
count "keep-alive, 32 connections" ka32 32
count "new connection per request, 8" close8 8 "Connection: close"
