#!/usr/bin/env bash
# What the diagnostics and the allocator cost under load, in one run: the
# same DNS load (dnsperf over UDP) and HTTP relay load (wrk, keep-alive, to an
# nginx origin on 127.0.0.2) against three veilgate set-ups started one after
# the other, in two interleaved rounds:
#   base       the release program (tcmalloc), no diagnostics configured
#   diag       the same with bind_pprof and task_leak_interval 15m set
#   sysmalloc  the same program linked without tcmalloc (glibc malloc), no
#              diagnostics; present when $build/veilgate-sysmalloc exists
#              (scripts/link-sysmalloc makes it)
# For each: queries or requests per second and the server's CPU time per
# operation (utime+stime from /proc/PID/stat), then ratios against base.
#   bench/load/diag_cost.sh [build-folder]    VG_DIAG_BENCH_SECONDS=5 VG_DIAG_BENCH_ROUNDS=2
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${VG_DIAG_BENCH_SECONDS:-5}
rounds=${VG_DIAG_BENCH_ROUNDS:-2}
bin=$build/veilgate
sysmalloc=$build/veilgate-sysmalloc
[ -x "$bin" ] || { echo "diag_cost: $bin is not built"; exit 1; }
for tool in dnsperf wrk nginx; do
  command -v "$tool" >/dev/null || { echo "diag_cost: $tool missing (scripts/install-deps)"; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

origin_port=$(freeport)
mkdir -p "$tmp/www" "$tmp/nginx"
head -c 612 /dev/zero | tr '\0' 'x' >"$tmp/www/index.html"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.2:$origin_port; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" >/dev/null 2>&1 & pids+=($!)
waitport 127.0.0.2 "$origin_port"
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"

# start NAME BINARY EXTRA-YAML: leaves vg_pid, dns_port, http_port.
start() {
  local name=$1 binary=$2 extra=$3 https_port
  dns_port=$(freeport); http_port=$(freeport); https_port=$(freeport)
  cat >"$tmp/$name.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:53
  bind_dns_over_udp: 127.0.0.1:$dns_port
  bind_http: 127.0.0.1:$http_port
  bind_https: 127.0.0.1:$https_port
  public_ipv4: 127.0.0.1
  preferred_version: ipv4only
  allow_conn_to_local: true
  log_level: warn
$extra
CONF
  NO_COLOR=true "$binary" --config "$tmp/$name.yaml" 2>>"$tmp/$name.log" & vg_pid=$!; pids+=($vg_pid)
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

names=(base diag)
[ -x "$sysmalloc" ] && names+=(sysmalloc)
echo "diag_cost: ${seconds}s per load, $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    case $name in
      base) start base "$bin" "" ;;
      diag) start diag "$bin" "  bind_pprof: 127.0.0.1:$(freeport)
  task_leak_interval: 15m" ;;
      sysmalloc) start sysmalloc "$sysmalloc" "" ;;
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
