#!/usr/bin/env bash
# Load figures of the upstream resolver beside dnsperf's, against the same
# kind of local knotd (and dnsdist terminating DNS over TLS in front of it):
# first upstream_bench (PerformExternalAQuery over UDP, one pipelined TCP
# connection and one TLS session, 1 and 64 queries in flight; it starts its
# own peers), then dnsperf with 1 and 64 outstanding queries over UDP, TCP and
# DoT for reference. Everything stays on loopback and every run is bounded.
#   bench/load/upstream.sh [build-folder]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init upstream "${1:-}"
seconds=${VG_UPSTREAM_LOAD_SECONDS:-5}

if [ -x "$build/bench/upstream_bench" ]; then
  echo "veilgate upstream (PerformExternalAQuery, one client thread):"
  (cd "$root" && timeout 600 "$build/bench/upstream_bench" --benchmark_counters_tabular=true)
else
  echo "no $build/bench/upstream_bench (configure with -DVG_BENCH=ON)"
fi

command -v dnsperf >/dev/null && command -v knotd >/dev/null || exit 0
knot_port=$(freeport 127.0.0.2); dot_port=$(freeport 127.0.0.2); plain_port=$(freeport 127.0.0.2)

start_knotd up.test 127.0.0.2 "$knot_port" $'www A 192.0.2.10\nv4only A 192.0.2.4' \
  $'    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1'
printf 'www.up.test A\nv4only.up.test A\n' >"$tmp/queries"

have_dot=0
if command -v dnsdist >/dev/null; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
    -out "$tmp/cert.pem" -days 1 -subj /CN=dot.test -addext subjectAltName=IP:127.0.0.2 >/dev/null 2>&1
  cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.2:$plain_port")
newServer({address="127.0.0.2:$knot_port", checkInterval=3600, maxInFlight=1000})
addTLSLocal("127.0.0.2:$dot_port", "$tmp/cert.pem", "$tmp/key.pem", {maxInFlight=1000})
CONF
  dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 &
  pids+=($!)
  have_dot=1
fi
sleep 1

run() {  # mode port outstanding
  local out
  out=$(timeout $((seconds + 20)) dnsperf -m "$1" -s 127.0.0.2 -p "$2" -d "$tmp/queries" -c 1 -q "$3" \
        -l "$seconds" -D 2>&1) || true
  printf '  %-4s %2s in flight: %s QPS, average latency %s s\n' "$1" "$3" \
    "$(awk '/Queries per second/ {print $4}' <<<"$out")" "$(awk '/Average Latency \(s\)/ {print $4; exit}' <<<"$out")"
}
echo "dnsperf (reference, EDNS with DO, one client):"
for q in 1 64; do
  run udp "$knot_port" "$q"
  run tcp "$knot_port" "$q"
  [ "$have_dot" = 1 ] && run dot "$dot_port" "$q"
done
