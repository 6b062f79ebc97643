#!/usr/bin/env bash
# Load figures of the DoH server on its own port, side by side with dnsdist's
# DoH front end (addDOHLocal), both forwarding to the same knotd on
# 127.0.0.2, all on loopback: queries per second and CPU per answer under
# h2load (HTTP/2 GET with the dns parameter; dnsperf 2.10's DoH mode stalls
# with more than one query in flight), and RSS per idle HTTP/2 connection
# with 1,000 open. Prints each figure with its ratio ours/dnsdist.
#   bench/load/doh.sh [build-folder]     VG_DOH_REQUESTS=40000 VG_DOH_IDLE=1000 VG_DOH_THREADS=$(nproc)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doh "${1:-}"
requests=${VG_DOH_REQUESTS:-40000}
idle=${VG_DOH_IDLE:-1000}
# One event loop per core, as the service runs its DoH server.
threads=${VG_DOH_THREADS:-$(nproc)}
bin="$build/bench/doh_serve"
for tool in h2load knotd dnsdist openssl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "doh load: $tool missing, skipped"; exit 0; }
done
[ -x "$bin" ] || { echo "doh load: $bin not built, skipped"; exit 0; }
ulimit -n 8192 2>/dev/null || true

knot_port=$(freeport 127.0.0.2); dd_port=$(freeport 127.0.0.1)
start_knotd test 127.0.0.2 "$knot_port" "q1 A 198.51.100.1"
self_signed doh.test -addext subjectAltName=DNS:doh.test,IP:127.0.0.1
cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$(freeport 127.0.0.1)")
addDOHLocal("127.0.0.1:$dd_port", "$tmp/cert.pem", "$tmp/key.pem", "/dns-query")
newServer({address="127.0.0.2:$knot_port"})
CONF

dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 & pids+=($!); dd_pid=$!
"$bin" --listen 127.0.0.1:0 --upstream "udp:127.0.0.2:$knot_port" --cert "$tmp/cert.pem" --key "$tmp/key.pem" \
  --threads "$threads" >"$tmp/ours.out" 2>"$tmp/ours.err" & pids+=($!); our_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/ours.out" 2>/dev/null && break; sleep 0.1; done
our_port=$(sed -n 's/^listening 127.0.0.1://p' "$tmp/ours.out")
waitport 127.0.0.1 "$dd_port"
sleep 1  # dnsdist marks the backend up after its first health check

q=$(python3 -c 'import base64,struct; q=struct.pack(">HHHHHH",0,0x100,1,0,0,0)+b"\x02q1\x04test\x00"+struct.pack(">HH",1,1); print(base64.urlsafe_b64encode(q).decode().rstrip("="))')

# One h2load run: "<req/s> <succeeded> <server cpu s> <knotd cpu s>".
run_load() {
  local port=$1 pid=$2 t0 k0 out
  t0=$(cpu_ticks "$pid"); k0=$(cpu_ticks "$knot_pid")
  out=$(timeout 300 h2load -n "$requests" -c 4 -m 32 "https://127.0.0.1:$port/dns-query?dns=$q" 2>&1)
  local rps ok
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
  echo "${rps:-0} ${ok:-0} $(( $(cpu_ticks "$pid") - t0 )) $(( $(cpu_ticks "$knot_pid") - k0 )) $hz"
}

# RSS growth with $idle HTTP/2 connections open and idle, in KiB per connection.
idle_rss() {
  local port=$1 pid=$2 before after
  before=$(rss_kib "$pid")
  python3 - "$port" "$idle" "$tmp/idle.ready" <<'PY' & local holder=$!
import socket, ssl, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
conns = []
for _ in range(count):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    conns.append(s)
open(ready, "w").close()
time.sleep(30)
PY
  for _ in $(seq 600); do [ -e "$tmp/idle.ready" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$pid")
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true
  rm -f "$tmp/idle.ready"
  python3 -c "print(f'{($after-$before)/$idle:.1f}')"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r our_rps our_ok our_cpu our_kcpu hz < <(run_load "$our_port" "$our_pid")
read -r dd_rps dd_ok dd_cpu dd_kcpu _ < <(run_load "$dd_port" "$dd_pid")
our_idle=$(idle_rss "$our_port" "$our_pid")
dd_idle=$(idle_rss "$dd_port" "$dd_pid")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$requests" "$hz" "$our_rps" "$our_ok" "$our_cpu" "$our_kcpu" "$dd_rps" "$dd_ok" "$dd_cpu" "$dd_kcpu" \
  "$our_idle" "$dd_idle" "$threads" <<'PY'
import sys
n, hz = int(sys.argv[1]), int(sys.argv[2])
o_rps, o_ok, o_cpu, o_k, d_rps, d_ok, d_cpu, d_k = (float(x) for x in sys.argv[3:11])
o_idle, d_idle = float(sys.argv[11]), float(sys.argv[12])
def per_answer(ticks, ok): return ticks / hz / max(ok, 1) * 1e6
o_us, d_us = per_answer(o_cpu, o_ok), per_answer(d_cpu, d_ok)
print(f"doh server ({sys.argv[13]} loops), h2load {n} GETs, 4 connections x 32 streams, upstream knotd:")
print(f"  queries/s      ours {o_rps:10.0f}   dnsdist {d_rps:10.0f}   ratio {o_rps / max(d_rps, 1):.2f} (target >= 1.0)")
print(f"  answered       ours {o_ok:10.0f}   dnsdist {d_ok:10.0f}")
print(f"  CPU us/answer  ours {o_us:10.1f}   dnsdist {d_us:10.1f}   ratio {o_us / max(d_us, 1e-9):.2f} (target <= 1.0)")
print(f"  knotd us/answer     {per_answer(o_k, o_ok):10.1f}           {per_answer(d_k, d_ok):10.1f}")
print(f"  RSS KiB per idle HTTP/2 connection  ours {o_idle:.1f}   dnsdist {d_idle:.1f}   ratio {o_idle / max(d_idle, 0.1):.2f}")
PY
