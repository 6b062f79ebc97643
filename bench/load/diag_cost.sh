#!/usr/bin/env bash
# What the diagnostics and the allocator cost under load, in one run: the
# same DNS load (dnsperf over UDP) and HTTP relay load (wrk, keep-alive, to an
# nginx origin on 127.0.0.2) against three veilgate set-ups started one after
# the other, in two interleaved rounds:
#   base       the release program (glibc's malloc), no diagnostics configured
#   diag       the same with bind_pprof and task_leak_interval 15m set
#   tcmalloc   the same program on tcmalloc (preloaded, as the allocation
#              profiles load it), no diagnostics
# For each: queries or requests per second and the server's CPU time per
# operation (utime+stime from /proc/PID/stat), then ratios against base.
#   bench/load/diag_cost.sh [build-folder]    VG_DIAG_BENCH_SECONDS=5 VG_DIAG_BENCH_ROUNDS=2
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init diag_cost "${1:-}"
seconds=${VG_DIAG_BENCH_SECONDS:-5}
rounds=${VG_DIAG_BENCH_ROUNDS:-2}
[ -x "$bin" ] || { echo "diag_cost: $bin is not built"; exit 1; }
need dnsperf wrk nginx

origin_port=$(freeport 127.0.0.2)
start_nginx_origin "$origin_port"
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"

# start NAME PRELOAD EXTRA-YAML: leaves vg_pid, dns_port, http_port.
start() {
  local name=$1 preload=$2 extra=$3
  relay_config "$tmp/$name.yaml" udp://127.0.0.2:53 warn "$extra"
  NO_COLOR=true LD_PRELOAD=$preload "$bin" --config "$tmp/$name.yaml" 2>>"$tmp/$name.log" & vg_pid=$!; pids+=($vg_pid)
  waitport 127.0.0.1 "$http_port"
}

declare -A sum_dns sum_dns_cpu sum_http sum_http_cpu
measure() {  # NAME: one DNS and one HTTP run against the running set-up
  local name=$1 before after out n
  before=$(cpu_ticks "$vg_pid")
  out=$(dnsperf -s 127.0.0.1 -p "$dns_port" -d "$tmp/queries" -c 4 -q 100 -l "$seconds" 2>&1)
  after=$(cpu_ticks "$vg_pid")
  n=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  sum_dns[$name]=$(awk -v a="${sum_dns[$name]:-0}" -v n="$n" -v s="$seconds" 'BEGIN { print a + n / s }')
  sum_dns_cpu[$name]=$(awk -v a="${sum_dns_cpu[$name]:-0}" -v t=$((after - before)) -v hz="$hz" -v n="$n" \
                       'BEGIN { print a + (n ? t / hz * 1e6 / n : 0) }')
  before=$(cpu_ticks "$vg_pid")
  out=$(timeout $((seconds + 30)) wrk -t 1 -c 8 -d "${seconds}s" -H "Host: 127.0.0.2:$origin_port" \
        "http://127.0.0.1:$http_port/index.html")
  after=$(cpu_ticks "$vg_pid")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  sum_http[$name]=$(awk -v a="${sum_http[$name]:-0}" -v n="$n" -v s="$seconds" 'BEGIN { print a + n / s }')
  sum_http_cpu[$name]=$(awk -v a="${sum_http_cpu[$name]:-0}" -v t=$((after - before)) -v hz="$hz" -v n="$n" \
                        'BEGIN { print a + (n ? t / hz * 1e6 / n : 0) }')
}

names=(base diag tcmalloc)
echo "diag_cost: ${seconds}s per load, $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    case $name in
      base) start base "" "" ;;
      diag) start diag "" "  bind_pprof: 127.0.0.1:$(freeport)
  task_leak_interval: 15m" ;;
      tcmalloc) start tcmalloc libtcmalloc.so.4 "" ;;
    esac
    measure "$name"
    kill "$vg_pid"; wait "$vg_pid" 2>/dev/null || true
  done
done
for name in "${names[@]}"; do
  awk -v r="$rounds" -v n="$name" -v a="${sum_dns[$name]}" -v b="${sum_dns_cpu[$name]}" -v c="${sum_http[$name]}" \
      -v d="${sum_http_cpu[$name]}" -v a0="${sum_dns[base]}" -v b0="${sum_dns_cpu[base]}" -v c0="${sum_http[base]}" \
      -v d0="${sum_http_cpu[base]}" 'BEGIN {
    printf "%-10s DNS %8.0f q/s %6.1f us CPU/q (x%.3f q/s, x%.3f CPU)   HTTP %7.0f req/s %6.1f us CPU/req (x%.3f req/s, x%.3f CPU)\n",
      n, a / r, b / r, a / a0, b / b0, c / r, d / r, c / c0, d / d0 }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
