#!/usr/bin/env bash
# Instructions per synthetic DNS answer over UDP, TCP and DNS over TLS, and
# per passed-through answer over UDP and TCP (knotd upstream), counted by
# callgrind: a figure that stays the same on a loaded machine, for
# before/after comparisons of the server's own code (system calls and the
# kernel's work are not in it; dns_frontend.sh measures those). veilgate
# answers every name with its own address; dnsperf sends pipelined queries
# (-c clients, -q in flight) for a fixed time; the counters are zeroed just
# before each load and dumped after it, and the total is divided by the
# answers. The TLS handshakes of the DoT load's few connections are in its
# count (a few hundred instructions per answer at most).
#   bench/load/dns_instructions.sh [build-folder]
#       VG_DNS_IR_SECONDS=6 VG_DNS_IR_CLIENTS=4 VG_DNS_IR_OUTSTANDING=100 VG_DNS_IR_LEVEL=warn
#   VG_DNS_IR_KEEP=PREFIX keeps each dump as PREFIX.<row> for callgrind_annotate
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init dns_instructions "${1:-}"
seconds=${VG_DNS_IR_SECONDS:-6}
clients=${VG_DNS_IR_CLIENTS:-4}
outstanding=${VG_DNS_IR_OUTSTANDING:-100}
level=${VG_DNS_IR_LEVEL:-warn}
[ -x "$bin" ] || { echo "dns_instructions: $bin is not built"; exit 1; }
need valgrind callgrind_control dnsperf openssl knotd

read -r dns dot http https pass pass_http pass_https < <(free_dual_ports 7)
knot_port=$(free_dual_ports 1 127.0.0.2)
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"
self_signed bench.test
cat >"$tmp/veilgate.yaml" <<CONF
general:
  upstream_dns: udp://127.0.0.2:9
  bind_dns_over_udp: 127.0.0.1:$dns
  bind_dns_over_tcp: 127.0.0.1:$dns
  bind_dns_over_tls: 127.0.0.1:$dot
  tls_cert: $tmp/cert.pem
  tls_key: $tmp/key.pem
  bind_http: 127.0.0.1:$http
  bind_https: 127.0.0.1:$https
  public_ipv4: 203.0.113.7
  preferred_version: ipv4only
  log_level: $level
CONF
# The pass-through instance: a domain list that routes none of the names.
echo "routed.example.,fqdn" >"$tmp/domains.csv"
sed -e "s|udp://127.0.0.2:9|udp://127.0.0.2:$knot_port|" -e "s|:$dns\$|:$pass|" -e "/tls/d" \
  -e "s|:$http\$|:$pass_http|" -e "s|:$https\$|:$pass_https|" "$tmp/veilgate.yaml" >"$tmp/pass.yaml"
printf 'acl:\n  domain:\n    enabled: true\n    path: %s\n' "$tmp/domains.csv" >>"$tmp/pass.yaml"
start_knotd bench.test 127.0.0.2 "$knot_port" '* A 198.51.100.10'

NO_COLOR=true valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p" \
  "$bin" --config "$tmp/veilgate.yaml" 2>"$tmp/veilgate.log" & vg_pid=$!; pids+=($vg_pid)
waitport 127.0.0.1 "$dot" 60  # valgrind starts slowly

# count MODE PORT [PID]: one load, its instructions per answer.
count() {
  local mode=$1 port=$2 pid=${3:-$vg_pid} out completed file ir
  callgrind_control -z "$pid" >/dev/null 2>&1
  out=$(timeout $((seconds + 30)) dnsperf -s 127.0.0.1 -p "$port" -m "$mode" -d "$tmp/queries" -c "$clients" \
        -q "$outstanding" -l "$seconds" 2>&1 || true)
  file=$(callgrind_dump "$mode$port" "$pid")
  completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  ir=$(callgrind_ir "$file")
  [ -n "${VG_DNS_IR_KEEP:-}" ] && cp "$file" "$VG_DNS_IR_KEEP.$4$mode"
  printf "  %-13s %8s answers  %8d instructions/answer\n" "$4$mode" "${completed:-0}" \
    $((ir / (${completed:-0} > 0 ? completed : 1)))
}
echo "veilgate under callgrind, log level $level, dnsperf -c $clients -q $outstanding -l $seconds"
count udp "$dns" "$vg_pid" synthetic-
count tcp "$dns" "$vg_pid" synthetic-
count dot "$dot" "$vg_pid" synthetic-
NO_COLOR=true valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.%p" \
  "$bin" --config "$tmp/pass.yaml" 2>"$tmp/pass.log" & pass_pid=$!; pids+=($pass_pid)
waitport 127.0.0.1 "$pass" 60
count udp "$pass" "$pass_pid" pass-
count tcp "$pass" "$pass_pid" pass-
