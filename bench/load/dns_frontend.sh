#!/usr/bin/env bash
# Load figures of the DNS front end: dnsperf against veilgate answering every
# name with its own address (every list disabled, so every A question is
# routed), beside dnsdist answering the same names with a spoof rule, on the
# same machine with the same query file, over UDP and over TCP. For each:
# queries per second, lost queries, the server's CPU seconds per 100k answers
# (utime+stime from /proc/PID/stat over the run) and its resident memory
# after the run, then veilgate's figures as ratios of dnsdist's.
# veilgate logs at warn level here: at info it writes one line per answer.
#   bench/load/dns_frontend.sh [build-folder]
#       VG_DNS_BENCH_SECONDS=10 VG_DNS_BENCH_CLIENTS=4 VG_DNS_BENCH_OUTSTANDING=100
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bin=$build/veilgate
seconds=${VG_DNS_BENCH_SECONDS:-10}
clients=${VG_DNS_BENCH_CLIENTS:-4}
outstanding=${VG_DNS_BENCH_OUTSTANDING:-100}

[ -x "$bin" ] || { echo "dns_frontend: $bin is not built"; exit 1; }
for tool in dnsperf dnsdist; do
  command -v "$tool" >/dev/null || { echo "dns_frontend: $tool missing (scripts/install-deps)"; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port free for UDP and TCP on 127.0.0.1, and two more for the relays.
read -r dns_port http_port https_port dnsdist_port < <(/usr/bin/python3 - <<'PY'
import socket
def free():
    while True:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); p = u.getsockname()[1]
        try:
            t = socket.socket(); t.bind(("127.0.0.1", p)); t.close(); u.close(); return p
        except OSError:
            u.close()
ports = set()
while len(ports) < 4:
    ports.add(free())
print(*ports)
PY
)

# 1000 distinct names, asked over and over.
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"

cat >"$tmp/veilgate.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:53
  bind_dns_over_udp: 127.0.0.1:$dns_port
  bind_dns_over_tcp: 127.0.0.1:$dns_port
  bind_http: 127.0.0.1:$http_port
  bind_https: 127.0.0.1:$https_port
  public_ipv4: 203.0.113.7
  preferred_version: ipv4only
  log_level: warn
CONF

cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$dnsdist_port")
addAction(AllRule(), SpoofAction({"203.0.113.7"}))
CONF

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

wait_udp() {  # until something answers DNS on the port
  for _ in $(seq 1 100); do
    if dnsperf -s 127.0.0.1 -p "$1" -d "$tmp/queries" -n 1 -c 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]'; then
      return 0
    fi
    sleep 0.1
  done
  echo "dns_frontend: nothing answers on port $1"; exit 1
}

# run NAME PID PORT MODE: one dnsperf run; prints a result line and stores it.
declare -A qps lost cpu rss
run() {
  local name=$1 pid=$2 port=$3 mode=$4 out before after completed
  before=$(cpu_ticks "$pid")
  out=$(dnsperf -s 127.0.0.1 -p "$port" -m "$mode" -d "$tmp/queries" -c "$clients" -q "$outstanding" \
        -l "$seconds" 2>&1)
  after=$(cpu_ticks "$pid")
  completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  qps[$name/$mode]=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  lost[$name/$mode]=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  cpu[$name/$mode]=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$completed" \
                     'BEGIN { printf "%.3f", n ? t / hz / n * 100000 : 0 }')
  rss[$name/$mode]=$(rss_kib "$pid")
  printf '%-9s %-4s %10s QPS  lost %-7s %7s CPU s/100k  RSS %6s KiB\n' "$name" "$mode" "${qps[$name/$mode]}" \
    "${lost[$name/$mode]}" "${cpu[$name/$mode]}" "${rss[$name/$mode]}"
}

"$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" &
vg=$!; pids+=("$vg")
dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 &
dd=$!; pids+=("$dd")
wait_udp "$dns_port"
wait_udp "$dnsdist_port"

echo "dnsperf -c $clients -q $outstanding -l $seconds, 1000 names, $(nproc) cores shared with dnsperf"
for mode in udp tcp; do
  run veilgate "$vg" "$dns_port" "$mode"
  run dnsdist "$dd" "$dnsdist_port" "$mode"
done
for mode in udp tcp; do
  awk -v a="${qps[veilgate/$mode]}" -v b="${qps[dnsdist/$mode]}" -v c="${cpu[veilgate/$mode]}" \
      -v d="${cpu[dnsdist/$mode]}" -v e="${rss[veilgate/$mode]}" -v f="${rss[dnsdist/$mode]}" -v m="$mode" \
      'BEGIN { printf "veilgate/dnsdist %-4s QPS x%.2f  CPU per answer x%.2f  RSS x%.2f\n", m, a / b, c / d, e / f }'
done
if grep -q ' FTL \| ERR ' "$tmp/veilgate.log"; then
  echo "veilgate logged errors:"; grep ' FTL \| ERR ' "$tmp/veilgate.log" | head -5
fi
