# Sourced by the load scripts, never run alone: the scratch folder and the
# children that go with it on exit, free ports, readiness waits, the /proc
# readings every figure is made of, and the two peers most rows need (knotd
# answering a zone, nginx serving a small page as the origin).
#
#   . "$(dirname "$0")/lib.sh"
#   bench_init NAME "${1:-}"          # build, bin, tmp, pids, the exit trap

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
hz=$(getconf CLK_TCK)
knotd=$(command -v knotd || echo /usr/sbin/knotd)

# bench_init NAME [BUILD] [TMP-PARENT]: sets bench_name, build (default
# build/release), bin (its veilgate), tmp (a new folder, in TMP-PARENT when
# given) and pids (the children stopped when the script ends).
bench_init() {
  bench_name=$1
  build=${2:-$root/build/release}
  bin=$build/veilgate
  if [ -n "${3:-}" ]; then tmp=$(mktemp -d "$3/vg-$1.XXXXXX"); else tmp=$(mktemp -d); fi
  pids=()
  trap bench_cleanup EXIT
}

# Every child gets SIGTERM, then ten seconds to go before SIGKILL.
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# need TOOL...: stops the script when one is missing.
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
      { echo "$bench_name: $tool missing (scripts/install-deps)"; exit 1; }
  done
}

# freeport [ADDR]: a TCP port free on ADDR (default 127.0.0.1).
freeport() {
  /usr/bin/python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' \
    "${1:-127.0.0.1}"
}

# free_dual_ports COUNT [ADDR]: COUNT distinct ports free on ADDR for both UDP and TCP, on one line.
free_dual_ports() {
  /usr/bin/python3 - "$1" "${2:-127.0.0.1}" <<'PY'
import socket, sys
count, host = int(sys.argv[1]), sys.argv[2]
ports = []
while len(ports) < count:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((host, 0)); p = u.getsockname()[1]
    try:
        t = socket.socket(); t.bind((host, p)); t.close()
        if p not in ports:
            ports.append(p)
    except OSError:
        pass
    finally:
        u.close()
print(*ports)
PY
}

# waitport ADDR PORT [SECONDS]: until something accepts TCP there (10 s at most by default).
waitport() {
  local _
  for _ in $(seq $((${3:-10} * 20))); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.05; done
  echo "$bench_name: nothing accepts on $1:$2" >&2
  return 1
}

# callgrind_dump TAG PID: the callgrind run PID (started with
# --callgrind-out-file="$tmp/callgrind.%p") writes what it counted since its
# last zeroing as a dump named TAG; prints that dump's file once it is there.
callgrind_dump() {
  local file=""
  callgrind_control -d "$1" "$2" >/dev/null 2>&1
  for _ in $(seq 100); do
    file=$(grep -l "^desc: Trigger: dump $1\$" "$tmp"/callgrind.* 2>/dev/null | head -1) || true
    [ -n "$file" ] && break
    sleep 0.1
  done
  echo "$file"
}
# callgrind_ir FILE: the instructions a dump counted.
callgrind_ir() { awk '/^summary:/ {print $2}' "$1"; }

# self_signed CN [OPENSSL-ARGS...]: a P-256 certificate and key for CN,
# valid two days, in $tmp/cert.pem and $tmp/key.pem.
self_signed() {
  local cn=$1
  shift
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" \
    -days 2 -subj "/CN=$cn" "$@" >/dev/null 2>&1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# relay_config FILE UPSTREAM LEVEL [EXTRA-YAML] [ALLOW-LOCAL]: a veilgate
# configuration relaying HTTP and HTTPS on loopback ports it picks (sets
# dns_port, http_port, https_port), connections to loopback destinations
# allowed unless ALLOW-LOCAL is false, names asked of UPSTREAM
# (udp://ADDR:PORT), logging at LEVEL.
relay_config() {
  dns_port=$(freeport); http_port=$(freeport); https_port=$(freeport)
  cat >"$1" <<CONF
general:
  upstream_dns: $2
  bind_dns_over_udp: 127.0.0.1:$dns_port
  bind_http: 127.0.0.1:$http_port
  bind_https: 127.0.0.1:$https_port
  public_ipv4: 127.0.0.1
  preferred_version: ipv4only
  allow_conn_to_local: ${5:-true}
  log_level: $3
${4:-}
CONF
}

# override_config FILE UPSTREAM NAME: the same, with loopback destinations
# refused and logging at info, whose override list serves DNS over HTTPS
# for the server name NAME (its DoH server asks our own UDP listener).
override_config() {
  relay_config "$1" "$2" info "acl:
  override:
    enabled: true
    doh_sni: $3" false
}

# start_knotd ZONE ADDR PORT RECORDS [SERVER-LINES]: knotd answering ZONE
# (its SOA, NS and "ns A 127.0.0.2", then RECORDS, zone-file lines) on
# ADDR@PORT over UDP and TCP, SERVER-LINES added to its server section; sets
# knot_pid. Not in a pipeline: the pid must reach this shell.
start_knotd() {
  local zone=$1 addr=$2 port=$3 records=$4 server=${5:-}
  { echo "\$ORIGIN $zone."; echo '$TTL 300'; echo "@ SOA ns.$zone. hostmaster.$zone. 1 3600 900 604800 300"
    echo "@ NS ns.$zone."; echo 'ns A 127.0.0.2'; printf '%s\n' "$records"; } >"$tmp/$zone.zone"
  cat >"$tmp/knot.conf" <<CONF
server:
    rundir: "$tmp"
    listen: $addr@$port
$server
database:
    storage: "$tmp"
log:
  - target: stderr
    any: error
zone:
  - domain: $zone.
    file: "$tmp/$zone.zone"
CONF
  "$knotd" -c "$tmp/knot.conf" >"$tmp/knot.log" 2>&1 &
  knot_pid=$!
  pids+=("$knot_pid")
  waitport "$addr" "$port"
}

# start_nginx_origin PORT: one nginx worker serving a 612-byte index.html on
# 127.0.0.2:PORT with keep-alive for as long as a client wants.
start_nginx_origin() {
  local port=$1
  chmod 755 "$tmp"  # nginx workers run as an unprivileged user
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
  server { listen 127.0.0.2:$port; root $tmp/www; }
}
CONF
  nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" >/dev/null 2>&1 &
  pids+=($!)
  waitport 127.0.0.2 "$port"
}

# syscalls_per COUNT FILE LABEL: one line of system calls per operation from
# an `strace -c -f -o FILE` summary of COUNT operations, the eight most
# frequent by name (strace's errors, such as EAGAIN, are in the counts).
syscalls_per() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import sys
n, path, label = int(sys.argv[1]), sys.argv[2], sys.argv[3]
calls, errors = {}, 0
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
        if len(f) == 6 and f[4].isdigit():
            errors += int(f[4])
if n == 0:
    print(f"  {label}: nothing done")
else:
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    print(f"  {label}: {sum(calls.values()) / n:.2f} system calls ({errors / n:.2f} failed): " +
          ", ".join(f"{k} {v / n:.2f}" for k, v in top))
PY
}
