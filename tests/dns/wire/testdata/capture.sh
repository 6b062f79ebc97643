#!/usr/bin/env bash
# Regenerates the knotd_*.bin fixtures: starts knotd on 127.0.0.2 with the
# zone shop.example.zone (rundir and storage in a temporary folder), asks it
# with kdig, which records query and response in a dnstap file, and extracts
# the wire bytes. Needs the knot and knot-dnsutils packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
port=${PORT:-53535}
cat > "$work/knot.conf" <<CONF
server:
    rundir: $work
    listen: 127.0.0.2@$port
database:
    storage: $work
zone:
  - domain: shop.example.
    file: $here/shop.example.zone
CONF
knotd -c "$work/knot.conf" >"$work/knotd.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  kdig @127.0.0.2 -p "$port" +timeout=1 +retry=0 shop.example. SOA >/dev/null 2>&1 && break
  sleep 0.1
done

ask() {  # ask NAME QNAME TYPE [kdig options...]
  local name=$1 qname=$2 type=$3
  shift 3
  kdig @127.0.0.2 -p "$port" +noidn +timeout=2 "$qname" "$type" "$@" -E "$work/$name.tap" >/dev/null
  python3 "$here/dnstap_extract.py" "$work/$name.tap" "$here/knotd_$name"
}
ask www_a WwW.Shop.Example. A +bufsize=1232 +subnet=192.0.2.77/24
ask mx Shop.Example. MX
ask nxdomain NoThere.Shop.Example. A +dnssec
ask srv _sip._udp.shop.example. SRV
ask txt txt.shop.example. TXT
ls -l "$here"/knotd_*.bin
