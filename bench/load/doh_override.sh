#!/usr/bin/env bash
# Load figures of DNS over HTTPS the way clients reach it, beside dnsdist's
# DoH front end, all answering the same names from one knotd on loopback:
#   ours, direct   the DoH server of the override list on its own loopback port
#   ours, road     the HTTPS relay port with the DoH server name in the
#                  ClientHello: relay -> "Override" -> forwarder -> DoH server
#                  -> our own UDP listener -> knotd
#   dnsdist        addDOHLocal -> knotd
# The client is h2load with the DoH server name in the URI (so in the
# ClientHello; dnsperf -m doh cannot send it) and --connect-to choosing the
# port: the same client and load shape for all three, first as doh.sh loads
# (4 connections x 32 streams), then one connection x 64 streams. For each:
# queries per second, the server's CPU time per answer (utime+stime from
# /proc/PID/stat; for ours every hop together, as they share one process),
# and the ratio to dnsdist. Then the RSS each holds per idle HTTP/2
# connection with N of them open.
#   bench/load/doh_override.sh [build-folder]
#       VG_DOH_QUERIES=20000 VG_DOH_CONNS=4 VG_DOH_STREAMS=32
#       VG_DOH_ONE=64 (streams of the one-connection rows; 0 skips them)
#       VG_DOH_IDLE=1000
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doh_override "${1:-}"
queries=${VG_DOH_QUERIES:-20000}
conns=${VG_DOH_CONNS:-4}
streams=${VG_DOH_STREAMS:-32}
one=${VG_DOH_ONE:-64}
idle=${VG_DOH_IDLE:-1000}

[ -x "$bin" ] || { echo "doh_override: $bin is not built"; exit 1; }
need dnsdist knotd h2load
# A connection through the relay holds five descriptors in our one process
# (relay in and out, forwarder in and out, the DoH server's side).
ulimit -n $((idle * 6 + 1024)) 2>/dev/null || true

name=doh.example.test
knot_port=$(freeport 127.0.0.2); dd_port=$(freeport 127.0.0.1)

# ---- knotd with 100 names ------------------------------------------------------------
start_knotd test 127.0.0.2 "$knot_port" "$(for i in $(seq 0 99); do echo "q$i A 198.51.100.$i"; done)"

# ---- veilgate with the override list and its DoH server ----------------------------------
override_config "$tmp/veilgate.yaml" "udp://127.0.0.2:$knot_port" "$name"
TMPDIR=$tmp NO_COLOR=true "$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" & pids+=($!)
vg_pid=$!
doh_port=""
for _ in $(seq 600); do
  doh_port=$(sed -n "s/.*adding override rule $name -> 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$tmp/veilgate.log" | head -1)
  [ -n "$doh_port" ] && break
  sleep 0.05
done
[ -n "$doh_port" ] || { echo "doh_override: veilgate did not start:"; cat "$tmp/veilgate.log"; exit 1; }
waitport 127.0.0.1 "$https_port"
waitport 127.0.0.1 "$doh_port"

# ---- dnsdist with the same certificate ------------------------------------------------------
cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$(freeport 127.0.0.1)")
addDOHLocal("127.0.0.1:$dd_port", "$tmp/$name.crt", "$tmp/$name.key", "/dns-query")
newServer({address="127.0.0.2:$knot_port"})
CONF
dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 & pids+=($!)
dd_pid=$!
waitport 127.0.0.1 "$dd_port"
sleep 1  # dnsdist marks the backend up after its first health check

# ---- the queries: GET with the wire message in ?dns=, 100 names in turn ------------------------
# The URI's authority is the DoH server name, so h2load sends it in the
# ClientHello; --connect-to picks the port (the relay's for the road).
/usr/bin/python3 - >"$tmp/paths" <<'PY'
import base64, struct
for i in range(100):
    q = struct.pack("!HHHHHH", 0, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in f"q{i}.test".split(".")) + b"\0\0\1\0\1"
    print("/dns-query?dns=" + base64.urlsafe_b64encode(q).rstrip(b"=").decode())
PY
sed "s|^|https://$name|" "$tmp/paths" >"$tmp/uris"

# run LABEL PORT PID CONNS STREAMS: one bounded h2load run; prints the row and
# keeps q/s and CPU per answer for the ratios. The client's CPU share of the
# wall time shows whether h2load (one thread) held the run back.
declare -A qps cpu
run() {
  local label=$1 port=$2 pid=$3 conns=$4 streams=$5
  local before kbefore after kafter out ok secs client
  before=$(cpu_ticks "$pid"); kbefore=$(cpu_ticks "$knot_pid")
  out=$( (timeout 300 h2load -n "$queries" -c "$conns" -m "$streams" --connect-to="127.0.0.1:$port" \
            -i "$tmp/uris" 2>&1; times) || true)
  after=$(cpu_ticks "$pid"); kafter=$(cpu_ticks "$knot_pid")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<<"$out")
  secs=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' <<<"$out" |
           awk '{print $2 == "ms" ? $1 / 1000 : $1}')
  # `times` prints the shell's own line, then its children's: "0m1.2s 0m0.3s".
  client=$(tail -1 <<<"$out" | awk '{gsub(/s/, ""); split($1, u, "m"); split($2, k, "m");
                                     print u[1] * 60 + u[2] + k[1] * 60 + k[2]}')
  ok=${ok:-0}; secs=${secs:-0}
  qps[$label]=$(awk -v n="$ok" -v s="$secs" 'BEGIN {printf "%.0f", (s > 0 ? n / s : 0)}')
  cpu[$label]=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$ok" 'BEGIN {printf "%.1f", n ? t / hz * 1e6 / n : 0}')
  awk -v l="$label" -v n="$ok" -v q="${qps[$label]}" -v c="${cpu[$label]}" -v k=$((kafter - kbefore)) -v hz="$hz" \
      -v cl="$client" -v s="$secs" \
    'BEGIN {printf "  %-14s %6d answers %8d q/s %7.1f us CPU/answer (knotd %5.1f)  h2load busy %3.0f%%\n",
            l, n, q, c, (n ? k / hz * 1e6 / n : 0), (s > 0 ? cl / s * 100 : 0)}'
}

# rows CONNS STREAMS: the three servers under one load shape, then the ratios.
rows() {
  local conns=$1 streams=$2 label
  echo "DoH, $queries GETs, h2load $conns connection(s) x $streams streams (load $(cut -d' ' -f1-3 /proc/loadavg)):"
  run "dnsdist" "$dd_port" "$dd_pid" "$conns" "$streams"
  run "ours, direct" "$doh_port" "$vg_pid" "$conns" "$streams"
  run "ours, road" "$https_port" "$vg_pid" "$conns" "$streams"
  for label in "ours, direct" "ours, road"; do
    awk -v l="$label" -v q="${qps[$label]}" -v dq="${qps[dnsdist]}" -v c="${cpu[$label]}" -v dc="${cpu[dnsdist]}" \
      'BEGIN {printf "  %-14s q/s %.2fx dnsdist (target >= 1.0), CPU per answer %.2fx dnsdist (target <= 1.0)\n",
              l, dq ? q / dq : 0, dc ? c / dc : 0}'
  done
}
rows "$conns" "$streams"
[ "$one" = 0 ] || rows 1 "$one"

# ---- RSS per idle HTTP/2 connection --------------------------------------------------------------
# Opens N TLS connections with ALPN h2, sends the connection preface and an
# empty SETTINGS frame, reads the server's first frame, and holds them all
# until told to close.
cat >"$tmp/idle.py" <<'PY'
import socket, ssl, sys
port, count, cafile, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=cafile)
ctx.set_alpn_protocols(["h2"])
conns = []
for _ in range(count):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = ctx.wrap_socket(raw, server_hostname=name)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    s.recv(9)
    conns.append(s)
print("open", flush=True)
sys.stdin.readline()
PY
# idle_rss LABEL PORT PID [keep]: opens the connections and prints the RSS
# growth per connection. With `keep` they stay open until release_idle: the
# next row of the same process is then measured beside them, instead of in
# the memory the closed ones left free (which the allocator keeps and hands
# out again without the RSS growing).
held=()
idle_rss() {
  local label=$1 port=$2 pid=$3 keep=${4:-} before after holder fifo fd
  before=$(rss_kib "$pid")
  fifo="$tmp/idle.$port.fifo"
  rm -f "$fifo" "$tmp/idle.out"; mkfifo "$fifo"
  /usr/bin/python3 "$tmp/idle.py" "$port" "$idle" "$tmp/$name.crt" "$name" <"$fifo" >"$tmp/idle.out" 2>&1 &
  holder=$!
  exec {fd}>"$fifo"  # the holder's stdin stays open until released
  for _ in $(seq 1200); do grep -q '^open' "$tmp/idle.out" 2>/dev/null && break
                           kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
  if ! grep -q '^open' "$tmp/idle.out"; then
    echo "  $label: idle connections failed: $(tail -1 "$tmp/idle.out")"
    exec {fd}>&-; kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; return
  fi
  sleep 1
  after=$(rss_kib "$pid")
  held+=("$fd:$holder")
  [ -n "$keep" ] || release_idle
  awk -v l="$label" -v b="$before" -v a="$after" -v n="$idle" \
    'BEGIN {printf "  %-14s %6.1f KiB RSS per idle HTTP/2 connection (%d open)\n", l, (a - b) / n, n}'
}
release_idle() {
  local h fd
  for h in "${held[@]}"; do
    fd=${h%%:*}
    echo >&"$fd"
    exec {fd}>&-
  done
  for h in "${held[@]}"; do wait "${h##*:}" 2>/dev/null || true; done
  held=()
}
echo "idle HTTP/2 connections:"
idle_rss "dnsdist" "$dd_port" "$dd_pid"
idle_rss "ours, direct" "$doh_port" "$vg_pid" keep
idle_rss "ours, road" "$https_port" "$vg_pid" keep
release_idle
