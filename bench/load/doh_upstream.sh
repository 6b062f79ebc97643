#!/usr/bin/env bash
# Load figure of the DNS-over-HTTPS upstream: queries per second over one
# HTTP/2 connection with 64 queries in flight, against dnsdist's DoH front end
# before knotd, all on loopback. The driver is a disabled test of the DoH
# upstream's test binary (it starts the servers itself). The reference is
# dnsperf against the same pair through dnsdist's plain UDP and TCP front end,
# 64 outstanding: dnsperf 2.10's own DoH mode stalls against dnsdist 1.7 (a
# few QPS), so it cannot serve as the reference.
#   bench/load/doh_upstream.sh [build-folder]     VG_DOH_LOAD_QUERIES=20000
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_init doh_upstream "${1:-}"
queries=${VG_DOH_LOAD_QUERIES:-20000}
export CCACHE_NOHASHDIR=1

bin="$build/tests/dns/dns_test"
if [ ! -x "$bin" ]; then
  # Release builds leave the tests out; build the one binary optimised.
  build=$root/build/bench-tests
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVG_TESTS=ON -DVG_BENCH=OFF >/dev/null
  cmake --build "$build" --target dns_test >/dev/null
  bin="$build/tests/dns/dns_test"
fi

cd "$root"
echo "veilgate DoH upstream:"
VG_DOH_LOAD_QUERIES=$queries timeout 600 "$bin" --gtest_also_run_disabled_tests \
  --gtest_filter='DoHTest.DISABLED_LoadOverOneHTTP2Connection' | grep '^doh upstream:' || {
  echo "load run failed"; exit 1; }

# Reference: dnsperf through the same dnsdist + knotd pair over UDP and TCP.
command -v dnsperf >/dev/null || exit 0
command -v dnsdist >/dev/null && command -v knotd >/dev/null || exit 0
knot_port=$(freeport 127.0.0.2); dns_port=$(freeport)
start_knotd test 127.0.0.2 "$knot_port" "$(for i in $(seq 0 99); do echo "q$i A 198.51.100.$i"; done)"
cat >"$tmp/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$dns_port")
newServer({address="127.0.0.2:$knot_port"})
CONF
dnsdist --supervised --disable-syslog -C "$tmp/dnsdist.conf" >"$tmp/dnsdist.log" 2>&1 & pids+=($!)
waitport 127.0.0.1 "$dns_port"
sleep 1  # dnsdist marks the backend up after its first health check
for i in $(seq 0 99); do echo "q$i.test A"; done >"$tmp/queries"
for mode in udp tcp; do
  echo "reference, dnsperf -m $mode via dnsdist, 1 socket, 64 outstanding:"
  timeout 120 dnsperf -m "$mode" -s 127.0.0.1 -p "$dns_port" -c 1 -q 64 -n $((queries / 100)) \
    -d "$tmp/queries" 2>&1 | grep -E 'Queries (completed|lost)|Queries per second'
done
