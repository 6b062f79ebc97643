#!/usr/bin/env bash
# Instructions per answer of the DoH server, counted by callgrind: a figure
# that stays the same on a loaded machine, for before/after comparisons of
# the server's own code (system calls and the kernel's work are not in it;
# doh.sh measures those). doh_serve runs under valgrind --tool=callgrind,
# forwarding to knotd on 127.0.0.2; h2load warms it, the counters are zeroed,
# h2load runs again and the dumped instruction total is divided by the
# answers. Also prints the upstream sockets knotd saw queries from.
# Then the same for the way clients reach it: veilgate with the override
# list under callgrind, h2load sending the DoH server name to the HTTPS
# relay (relay -> forwarder -> DoH server -> our own UDP listener -> knotd,
# every hop in the one process), and that path's system calls per answer
# counted by strace -c (veilgate outside valgrind; the calls, not their
# time, which strace inflates).
#   bench/load/doh_instructions.sh [build-folder]   VG_DOH_IR_REQUESTS=4000
#   VG_DOH_IR_KEEP=FILE keeps the measured dump for callgrind_annotate
#   (FILE.road the one through the relay).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doh_instructions "${1:-}"
requests=${VG_DOH_IR_REQUESTS:-4000}
bin="$build/bench/doh_serve"
[ -x "$bin" ] || { echo "no doh_serve at $bin (make release)"; exit 1; }
need h2load knotd valgrind callgrind_control openssl python3 strace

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

# ---- the way clients reach it ------------------------------------------------------------------
name=doh.example.test
# start_road WRAPPER...: veilgate with the override list (its DoH server's
# upstream is our own UDP listener), run under WRAPPER; sets road_pid and
# road_port (the HTTPS relay's). Its certificate and valgrind's control
# pipes go to $tmp/road (TMPDIR).
start_road() {
  mkdir -p "$tmp/road"
  override_config "$tmp/road/veilgate.yaml" "udp://127.0.0.2:$knot_port" "$name"
  TMPDIR=$tmp/road NO_COLOR=true "$@" "$build/veilgate" --config "$tmp/road/veilgate.yaml" 2>"$tmp/road/log" &
  road_pid=$!
  pids+=("$road_pid")
  road_port=$https_port
  for _ in $(seq 1200); do grep -q "starting override forwarder" "$tmp/road/log" 2>/dev/null && break; sleep 0.1; done
  waitport 127.0.0.1 "$road_port" 60
}
stop_road() { kill "$road_pid" 2>/dev/null; wait "$road_pid" 2>/dev/null || true; rm -rf "$tmp/road"; }
road_load() {
  timeout 600 h2load -n "$1" -c 4 -m 32 --connect-to="127.0.0.1:$road_port" "https://$name/dns-query?dns=$q" 2>&1
}
road_ok() { sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<<"$1"; }

[ -x "$build/veilgate" ] || { echo "no veilgate at $build/veilgate (make release)"; exit 1; }
start_road valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p"
road_load $((requests / 4)) >/dev/null
TMPDIR=$tmp/road callgrind_control -z "$road_pid" >/dev/null 2>&1
out=$(road_load "$requests")
TMPDIR=$tmp/road callgrind_control -d road "$road_pid" >/dev/null 2>&1
file=""
for _ in $(seq 100); do
  file=$(grep -l "^desc: Trigger: dump road\$" "$tmp"/callgrind.* 2>/dev/null | head -1) || true
  [ -n "$file" ] && break
  sleep 0.1
done
ok=$(road_ok "$out")
[ -n "$file" ] && [ -n "${VG_DOH_IR_KEEP:-}" ] && cp "$file" "$VG_DOH_IR_KEEP.road"
ir=$([ -n "$file" ] && callgrind_ir "$file" || echo 0)
stop_road
echo "through the HTTPS relay and the override forwarder, every hop of veilgate under callgrind:"
printf "  %8s answers  %8d instructions/answer\n" "${ok:-0}" $((ir / (${ok:-0} > 0 ? ok : 1)))

start_road
road_load $((requests / 4)) >/dev/null
strace -c -f -p "$road_pid" -o "$tmp/strace.out" 2>/dev/null & tracer=$!
sleep 1  # strace attaches to every thread
out=$(road_load "$requests")
kill -INT "$tracer" 2>/dev/null; wait "$tracer" 2>/dev/null || true
ok=$(road_ok "$out")
stop_road
echo "the same path outside valgrind, system calls per answer (strace -c):"
python3 - "${ok:-0}" "$tmp/strace.out" <<'PY'
import sys
n, calls = int(sys.argv[1]), {}
for line in open(sys.argv[2]):
    f = line.split()
    if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
if n == 0:
    print("  no answers")
else:
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    print(f"  {n:8d} answers  {sum(calls.values()) / n:.2f} system calls/answer: " +
          ", ".join(f"{k} {v / n:.2f}" for k, v in top))
PY
