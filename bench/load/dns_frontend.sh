#!/usr/bin/env bash
# Load figures of the DNS front end, side by side in one run on the same
# machine with the same query file:
#   synthetic  veilgate answering every name with its own address (every list
#              disabled) beside dnsdist answering with a spoof rule, over UDP,
#              TCP and DNS over TLS; knotd answering its own zone as the
#              fastest answerer here;
#   pass-through  veilgate passing every name to knotd (a domain list that
#              routes none of them) beside dnsdist forwarding to the same knotd;
#   info level  the synthetic (DoT too) and pass-through veilgate runs again
#              with a log line per answer (log level info, written to a file).
# For each: queries per second, lost queries, the server's CPU seconds per
# 100k answers (utime+stime from /proc/PID/stat over the run; for
# pass-through the server's own, without knotd's) and its resident memory,
# then veilgate's figures as ratios of the reference's. The load average is
# printed: the machine may be shared, so compare only within one run.
#   bench/load/dns_frontend.sh [build-folder]
#       VG_DNS_BENCH_SECONDS=10 VG_DNS_BENCH_CLIENTS=4 VG_DNS_BENCH_OUTSTANDING=100
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init dns_frontend "${1:-}"
seconds=${VG_DNS_BENCH_SECONDS:-10}
clients=${VG_DNS_BENCH_CLIENTS:-4}
outstanding=${VG_DNS_BENCH_OUTSTANDING:-100}

[ -x "$bin" ] || { echo "dns_frontend: $bin is not built"; exit 1; }
need dnsperf dnsdist knotd openssl

# Ports free for UDP and TCP: on 127.0.0.1 for the front ends, on 127.0.0.2 for knotd.
read -r -a ports < <(echo "$(free_dual_ports 14) $(free_dual_ports 1 127.0.0.2) $(free_dual_ports 1)")
vs_dns=${ports[0]} vs_dot=${ports[1]} vp_dns=${ports[2]} vsi_dns=${ports[3]} vpi_dns=${ports[4]}
dd_spoof=${ports[5]} dd_dot=${ports[6]} dd_fwd=${ports[7]} knot_port=${ports[14]}
relay_ports=("${ports[@]:8:6}") vsi_dot=${ports[15]}

# 1000 distinct names, asked over and over.
for i in $(seq 0 999); do echo "host$i.bench.test A"; done >"$tmp/queries"

self_signed bench.test
echo "routed.example.,fqdn" >"$tmp/domains.csv"

# veilgate_conf NAME DNS-PORT HTTP-PORT HTTPS-PORT LEVEL PASS [DOT-PORT]
veilgate_conf() {
  local name=$1 dns=$2 http=$3 https=$4 level=$5 pass=$6 dot=${7:-}
  {
    echo "general:"
    echo "  upstream_dns: udp://127.0.0.2:$knot_port"
    echo "  bind_dns_over_udp: 127.0.0.1:$dns"
    echo "  bind_dns_over_tcp: 127.0.0.1:$dns"
    [ -n "$dot" ] && { echo "  bind_dns_over_tls: 127.0.0.1:$dot"; echo "  tls_cert: $tmp/cert.pem"; echo "  tls_key: $tmp/key.pem"; }
    echo "  bind_http: 127.0.0.1:$http"
    echo "  bind_https: 127.0.0.1:$https"
    echo "  public_ipv4: 203.0.113.7"
    echo "  preferred_version: ipv4only"
    echo "  log_level: $level"
    if [ "$pass" = pass ]; then
      echo "acl:"
      echo "  domain:"
      echo "    enabled: true"
      echo "    path: $tmp/domains.csv"
    fi
  } >"$tmp/$name.yaml"
}
veilgate_conf vs "$vs_dns" "${relay_ports[0]}" "${relay_ports[1]}" warn synth "$vs_dot"
veilgate_conf vp "$vp_dns" "${relay_ports[2]}" "${relay_ports[3]}" warn pass
veilgate_conf vsi "$vsi_dns" "${relay_ports[4]}" "${relay_ports[5]}" info synth "$vsi_dot"
veilgate_conf vpi "$vpi_dns" "$(( ${relay_ports[4]} ))" "$(( ${relay_ports[5]} ))" info pass

cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$dd_spoof")
addTLSLocal("127.0.0.1:$dd_dot", "$tmp/cert.pem", "$tmp/key.pem")
addAction(AllRule(), SpoofAction({"203.0.113.7"}))
CONF
cat >"$tmp/dnsdist-fwd.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$dd_fwd")
newServer({address="127.0.0.2:$knot_port"})
CONF

mkdir -p "$tmp/knot"
cat >"$tmp/bench.test.zone" <<ZONE
\$ORIGIN bench.test.
\$TTL 3600
@ SOA ns.bench.test. admin.bench.test. 1 3600 600 86400 300
@ NS ns.bench.test.
ns A 127.0.0.2
* A 198.51.100.10
ZONE
cat >"$tmp/knot.conf" <<CONF
server:
  rundir: "$tmp/knot"
  listen: 127.0.0.2@$knot_port
log:
  - target: stderr
    any: error
database:
  storage: "$tmp/knot"
zone:
  - domain: bench.test
    storage: "$tmp"
    file: "bench.test.zone"
CONF

ticks=$(getconf CLK_TCK)

wait_dns() {  # PORT [SERVER]: until something answers DNS there
  for _ in $(seq 1 100); do
    if dnsperf -s "${2:-127.0.0.1}" -p "$1" -d "$tmp/queries" -n 1 -c 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]'; then
      return 0
    fi
    sleep 0.1
  done
  echo "dns_frontend: nothing answers on port $1"; exit 1
}

# run NAME PID SERVER PORT MODE: one dnsperf run; prints a result line and stores it.
declare -A qps lost cpu rss
run() {
  local name=$1 pid=$2 server=$3 port=$4 mode=$5 out before after completed
  before=$(cpu_ticks "$pid")
  out=$(timeout $((seconds + 30)) dnsperf -s "$server" -p "$port" -m "$mode" -d "$tmp/queries" -c "$clients" \
        -q "$outstanding" -l "$seconds" 2>&1 || true)
  after=$(cpu_ticks "$pid")
  completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  qps[$name/$mode]=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  lost[$name/$mode]=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  cpu[$name/$mode]=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="${completed:-0}" \
                     'BEGIN { printf "%.3f", n ? t / hz / n * 100000 : 0 }')
  rss[$name/$mode]=$(rss_kib "$pid")
  printf '%-17s %-4s %10s QPS  lost %-7s %7s CPU s/100k  RSS %6s KiB\n' "$name" "$mode" "${qps[$name/$mode]:-0}" \
    "${lost[$name/$mode]:-?}" "${cpu[$name/$mode]}" "${rss[$name/$mode]}"
}

# ratio LABEL A B: veilgate's figures of run A as ratios of run B's.
ratio() {
  awk -v l="$1" -v a="${qps[$2]:-0}" -v b="${qps[$3]:-0}" -v c="${cpu[$2]}" -v d="${cpu[$3]}" \
      -v e="${rss[$2]}" -v f="${rss[$3]}" \
      'BEGIN { printf "%-34s QPS x%.2f  CPU per answer x%.2f  RSS x%.2f\n", l, b ? a / b : 0, d ? c / d : 0, f ? e / f : 0 }'
}

"$knotd" -c "$tmp/knot.conf" >"$tmp/knot.log" 2>&1 &
kn=$!; pids+=("$kn")
"$bin" --config "$tmp/vs.yaml" 2>"$tmp/vs.log" &
vs=$!; pids+=("$vs")
"$bin" --config "$tmp/vp.yaml" 2>"$tmp/vp.log" &
vp=$!; pids+=("$vp")
dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 &
dd=$!; pids+=("$dd")
dnsdist --supervised --disable-syslog -C "$tmp/dnsdist-fwd.conf" >"$tmp/dnsdist-fwd.log" 2>&1 &
df=$!; pids+=("$df")
wait_dns "$knot_port" 127.0.0.2
wait_dns "$vs_dns"; wait_dns "$vp_dns"; wait_dns "$dd_spoof"; wait_dns "$dd_fwd"

echo "dnsperf -c $clients -q $outstanding -l $seconds, 1000 names, $(nproc) cores shared with dnsperf;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in udp tcp; do
  run veilgate-synth "$vs" 127.0.0.1 "$vs_dns" "$mode"
  run dnsdist-spoof "$dd" 127.0.0.1 "$dd_spoof" "$mode"
  run knotd-auth "$kn" 127.0.0.2 "$knot_port" "$mode"
  run veilgate-pass "$vp" 127.0.0.1 "$vp_dns" "$mode"
  run dnsdist-fwd "$df" 127.0.0.1 "$dd_fwd" "$mode"
done
run veilgate-synth "$vs" 127.0.0.1 "$vs_dot" dot
run dnsdist-spoof "$dd" 127.0.0.1 "$dd_dot" dot

# The info-level instances start after the others' runs: one line per answer.
"$bin" --config "$tmp/vsi.yaml" 2>"$tmp/vsi.log" &
vsi=$!; pids+=("$vsi")
wait_dns "$vsi_dns"
for mode in udp tcp; do run veilgate-synth-info "$vsi" 127.0.0.1 "$vsi_dns" "$mode"; done
run veilgate-synth-info "$vsi" 127.0.0.1 "$vsi_dot" dot
kill "$vsi"; timeout 10 tail --pid="$vsi" -f /dev/null || true
"$bin" --config "$tmp/vpi.yaml" 2>"$tmp/vpi.log" &
vpi=$!; pids+=("$vpi")
wait_dns "$vpi_dns"
for mode in udp tcp; do run veilgate-pass-info "$vpi" 127.0.0.1 "$vpi_dns" "$mode"; done

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in udp tcp dot; do ratio "synthetic $mode: veilgate/dnsdist" "veilgate-synth/$mode" "dnsdist-spoof/$mode"; done
ratio "synthetic dot: info/warn" "veilgate-synth-info/dot" "veilgate-synth/dot"
for mode in udp tcp; do
  ratio "synthetic $mode: veilgate/knotd" "veilgate-synth/$mode" "knotd-auth/$mode"
  ratio "pass-through $mode: veilgate/dnsdist" "veilgate-pass/$mode" "dnsdist-fwd/$mode"
  ratio "synthetic $mode: info/warn" "veilgate-synth-info/$mode" "veilgate-synth/$mode"
  ratio "pass-through $mode: info/warn" "veilgate-pass-info/$mode" "veilgate-pass/$mode"
done
for log in vs vp vsi vpi; do
  if grep -q ' FTL \| ERR ' "$tmp/$log.log"; then
    echo "veilgate ($log) logged errors:"; grep ' FTL \| ERR ' "$tmp/$log.log" | head -5
  fi
done
