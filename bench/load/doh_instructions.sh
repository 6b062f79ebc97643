#!/usr/bin/env bash
# Instructions per answer of the DoH server, counted by callgrind: a figure
# that stays the same on a loaded machine, for before/after comparisons of
# the server's own code (system calls and the kernel's work are not in it;
# doh.sh measures those). doh_serve runs under valgrind --tool=callgrind,
# forwarding to knotd on 127.0.0.2; h2load warms it, the counters are zeroed,
# h2load runs again and the dumped instruction total is divided by the
# answers. Also prints the upstream sockets knotd saw queries from.
#   bench/load/doh_instructions.sh [build-folder]   VG_DOH_IR_REQUESTS=4000
#   VG_DOH_IR_KEEP=FILE keeps the measured dump for callgrind_annotate.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doh_instructions "${1:-}"
requests=${VG_DOH_IR_REQUESTS:-4000}
bin="$build/bench/doh_serve"
[ -x "$bin" ] || { echo "no doh_serve at $bin (make release)"; exit 1; }
need h2load knotd valgrind callgrind_control openssl python3

knot_port=$(freeport 127.0.0.2)
start_knotd test 127.0.0.2 "$knot_port" "q1 A 198.51.100.1"
self_signed doh.test -addext subjectAltName=DNS:doh.test,IP:127.0.0.1

valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p" "$bin" --listen 127.0.0.1:0 \
  --upstream "udp:127.0.0.2:$knot_port" --cert "$tmp/cert.pem" --key "$tmp/key.pem" \
  >"$tmp/ours.out" 2>"$tmp/ours.err" & vg_pid=$!; pids+=($vg_pid)
for _ in $(seq 300); do grep -q listening "$tmp/ours.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening 127.0.0.1://p' "$tmp/ours.out")
[ -n "$port" ] || { echo "doh_serve did not start"; cat "$tmp/ours.err"; exit 1; }

q=$(python3 -c 'import base64,struct; q=struct.pack(">HHHHHH",0,0x100,1,0,0,0)+b"\x02q1\x04test\x00"+struct.pack(">HH",1,1); print(base64.urlsafe_b64encode(q).decode().rstrip("="))')
load() { timeout 600 h2load -n "$1" -c 4 -m 32 "https://127.0.0.1:$port/dns-query?dns=$q" 2>&1; }

load $((requests / 4)) >/dev/null
callgrind_control -z "$vg_pid" >/dev/null 2>&1
out=$(load "$requests")
file=$(callgrind_dump measured "$vg_pid")
ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
ir=$(callgrind_ir "$file")
[ -n "${VG_DOH_IR_KEEP:-}" ] && cp "$file" "$VG_DOH_IR_KEEP"
sockets=$(ss -Hunp state established "dst 127.0.0.2:$knot_port" 2>/dev/null | wc -l)
echo "doh server under callgrind, h2load 4 connections x 32 streams, GET, upstream knotd:"
printf "  %8s answers  %8d instructions/answer  %s upstream UDP sockets open after the run\n" \
  "$ok" $((ir / (ok > 0 ? ok : 1))) "$sockets"
