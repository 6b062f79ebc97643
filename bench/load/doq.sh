#!/usr/bin/env bash
# DNS over QUIC beside DNS over TLS, one veilgate serving both, same names,
# same 2 cores: answers per second and the server's CPU per answer over one
# connection with 64 streams in flight and over 16 connections (64 in all),
# against dnsperf -m dot with the same concurrency; handshakes per second
# one at a time (DoQ: a fresh connection and one query each; DoT: openssl
# s_time full handshakes); resident memory per idle DoQ connection with
# 1000 open. CPU is utime+stime of the server from
# /proc/PID/stat over each run. Every figure is printed with its ratio.
#   bench/load/doq.sh [build-folder]      VG_DOQ_BENCH_SECONDS=8
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doq "${1:-}"
load=$build/bench/doq_load
seconds=${VG_DOQ_BENCH_SECONDS:-8}
for f in "$bin" "$load"; do [ -x "$f" ] || { echo "doq: $f is not built"; exit 1; }; done
need dnsperf

read -r udp dot doq http https < <(free_dual_ports 5)
self_signed 127.0.0.1
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"
cat >"$tmp/veilgate.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:53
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
"$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" &
vg=$!; pids+=("$vg")
for _ in $(seq 1 100); do
  dnsperf -s 127.0.0.1 -p "$dot" -m dot -d "$tmp/queries" -n 1 -c 1 -t 1 2>/dev/null | grep -q 'completed: *[1-9]' && break
  sleep 0.1
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$vg/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$vg/status"; }
declare -A rate per
# record NAME COUNT SECONDS CPU_TICKS
record() {
  rate[$1]=$(awk -v n="$2" -v s="$3" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  per[$1]=$(awk -v t="$4" -v hz="$ticks" -v n="$2" 'BEGIN { printf "%.1f", n ? t / hz / n * 1e6 : 0 }')
  printf '%-22s %9s /s   server CPU %8s us per op\n' "$1" "${rate[$1]}" "${per[$1]}"
}
doq_run() {  # NAME CONNS INFLIGHT
  local b a out
  b=$(cpu); out=$("$load" queries "$doq" "$2" "$3" "$seconds"); a=$(cpu)
  record "$1" "$(awk '{print $2}' <<<"$out")" "$(awk '{print $4}' <<<"$out")" $((a - b))
}
dot_run() {  # NAME CLIENTS OUTSTANDING
  local b a out n s
  b=$(cpu)
  out=$(dnsperf -s 127.0.0.1 -p "$dot" -m dot -d "$tmp/queries" -c "$2" -q "$3" -l "$seconds" 2>&1)
  a=$(cpu)
  n=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  s=$(sed -n 's/^ *Run time (s): *\([0-9.]*\).*/\1/p' <<<"$out")
  record "$1" "$n" "$s" $((a - b))
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores shared by client and server"
# Idle connections first, on a fresh server whose heap no load has grown:
# RSS before, and with 1000 open (each has answered one
# query and pings to stay open), read as soon as the last one is up.
before=$(rss)
"$load" idle "$doq" 1000 1000 >"$tmp/idle.out" &
lp=$!; pids+=("$lp")
for _ in $(seq 1 1200); do grep -q connections "$tmp/idle.out" && break; sleep 0.05; done
after=$(rss)
open=$(awk '{print $2}' "$tmp/idle.out")
awk -v a="$after" -v b="$before" -v n="${open:-0}" \
  'BEGIN { printf "idle DoQ connections: %d open, RSS +%d KiB, %.1f KiB each (target <= 16)\n", n, a - b, n ? (a - b) / n : 0 }'
wait "$lp" || true

doq_run "doq 1 conn x64" 1 64
dot_run "dot 1 conn x64" 1 64
doq_run "doq 16 conns x4" 16 64
dot_run "dot 16 conns x4" 16 64

b=$(cpu); out=$("$load" handshakes "$doq" 300); a=$(cpu)
record "doq handshakes" "$(awk '{print $2}' <<<"$out")" "$(awk '{print $4}' <<<"$out")" $((a - b))
# DoT handshakes from one process, one at a time, with no query after
# them: openssl s_time, full handshakes only.
b=$(cpu)
start=$(date +%s.%N)
out=$(timeout $((seconds + 20)) openssl s_time -connect "127.0.0.1:$dot" -new -time "$seconds" 2>&1 || true)
end=$(date +%s.%N); a=$(cpu)
n=$(sed -n 's/^\([0-9]*\) connections in [0-9]* real seconds.*/\1/p' <<<"$out" | head -1)
record "dot handshakes" "${n:-0}" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" $((a - b))

ratio() { awk -v a="$2" -v b="$3" -v t="$4" -v n="$1" 'BEGIN { printf "%-34s x%.2f (target %s)\n", n, b ? a / b : 0, t }'; }
ratio "answers/s, 1 connection" "${rate[doq 1 conn x64]}" "${rate[dot 1 conn x64]}" ">= 0.8"
ratio "answers/s, 16 connections" "${rate[doq 16 conns x4]}" "${rate[dot 16 conns x4]}" ">= 0.8"
ratio "CPU per answer, 1 connection" "${per[doq 1 conn x64]}" "${per[dot 1 conn x64]}" "<= 1.5"
ratio "CPU per answer, 16 connections" "${per[doq 16 conns x4]}" "${per[dot 16 conns x4]}" "<= 1.5"
echo "(a DoQ handshake also carries one query; a DoT one carries none)"
ratio "handshakes/s" "${rate[doq handshakes]}" "${rate[dot handshakes]}" ">= 1.0"

