#!/usr/bin/env bash
# Instructions per DoQ answer, counted by callgrind: a figure that stays the
# same on a loaded machine, for before/after comparisons of the server's own
# code (system calls and the kernel's work are not in it; doq.sh measures
# those). veilgate runs under valgrind --tool=callgrind; for each load the
# load generator connects and warms the server, pauses while the counters
# are zeroed, runs, and the dumped instruction total is divided by its
# answers.
#   bench/load/doq_instructions.sh [build-folder]   VG_DOQ_IR_SECONDS=8
#   VG_DOQ_IR_KEEP=PREFIX keeps each dump as PREFIX.<tag> for callgrind_annotate
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doq_instructions "${1:-}"
load=$build/bench/doq_load
seconds=${VG_DOQ_IR_SECONDS:-8}
for f in "$bin" "$load"; do [ -x "$f" ] || { echo "doq_instructions: $f is not built"; exit 1; }; done
need valgrind callgrind_control

read -r udp dot doq http https < <(free_dual_ports 5)
silent_port=$(freeport 127.0.0.2)
self_signed 127.0.0.1
cat >"$tmp/veilgate.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:$silent_port
  bind_dns_over_udp: 127.0.0.1:$udp
  bind_dns_over_tls: 127.0.0.1:$dot
  bind_dns_over_quic: 127.0.0.1:$doq
  tls_cert: $tmp/cert.pem
  tls_key: $tmp/key.pem
  bind_http: 127.0.0.1:$http
  bind_https: 127.0.0.1:$https
  public_ipv4: 203.0.113.7
  preferred_version: ipv4only
  log_level: warn
CONF
NO_COLOR=true valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p" \
  "$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" & vg_pid=$!; pids+=($vg_pid)
waitport 127.0.0.1 "$dot" 60  # valgrind starts slowly

# One load: $1 its name, $2 a one-word tag for the dump, $3 connections,
# $4 streams in flight in all.
count() {
  local name=$1 tag=$2 out answers file ir
  # The connections are made and warmed first: their handshakes stay out of the count.
  "$load" queries "$doq" "$3" "$4" "$seconds" 2 >"$tmp/load.$tag" &
  local lp=$!
  pids+=("$lp")
  for _ in $(seq 200); do grep -q warm "$tmp/load.$tag" && break; sleep 0.05; done
  callgrind_control -z "$vg_pid" >/dev/null 2>&1
  wait "$lp"
  file=$(callgrind_dump "$tag" "$vg_pid")
  out=$(grep answers "$tmp/load.$tag")
  answers=$(awk '{print $2}' <<<"$out")
  ir=$(callgrind_ir "$file")
  [ -n "${VG_DOQ_IR_KEEP:-}" ] && cp "$file" "$VG_DOQ_IR_KEEP.$tag"
  printf "  %-36s %8s answers  %8d instructions/answer\n" "$name:" "$answers" $((ir / (answers > 0 ? answers : 1)))
}
echo "DoQ server under callgrind, ${seconds}s per load"
count "1 connection x 64 streams" one 1 64
count "16 connections x 4 streams" sixteen 16 64
