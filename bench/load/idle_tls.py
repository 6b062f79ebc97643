#!/usr/bin/env python3
"""Holds many idle relayed TLS connections open through one relay.

Each connection sends a captured ClientHello and waits for the first record
of the origin's answer (its ServerHello), which proves the connection was
relayed end to end; then it stays silent. Once all are up (or the time
limit has passed) prints "held N failed M" and waits for a line on standard
input (or end of input) before ending them all with a TLS alert.

    idle_tls.py HOST PORT COUNT HELLO_FILE [SECONDS]
"""
import selectors
import socket
import sys
import time

host, port, count, hello_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
limit = float(sys.argv[5]) if len(sys.argv) > 5 else 120.0
hello = open(hello_path, "rb").read()
in_flight_max = 200  # connections being set up at once

sel = selectors.DefaultSelector()
held, failed, started = [], 0, 0
deadline = time.monotonic() + limit


def start():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    sel.register(s, selectors.EVENT_WRITE, "connecting")
    return True


while (len(held) + failed < count) and time.monotonic() < deadline:
    while started < count and len(sel.get_map()) < in_flight_max:
        started += 1
        if not start():
            failed += 1
    for key, _ in sel.select(timeout=0.5):
        s = key.fileobj
        if key.data == "connecting":
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                sel.unregister(s); s.close(); failed += 1
                continue
            s.sendall(hello)
            sel.modify(s, selectors.EVENT_READ, "waiting")
        else:
            try:
                got = s.recv(65536)
            except OSError:
                got = b""
            sel.unregister(s)
            if got:
                held.append(s)
            else:
                s.close(); failed += 1

for key in list(sel.get_map().values()):
    key.fileobj.close()
    failed += 1
print(f"held {len(held)} failed {failed}", flush=True)
sys.stdin.readline()
# A fatal alert ends the origin's half-done handshake, so that it closes
# too: a relay that passes no half-close would otherwise keep the
# connection until the origin's handshake timeout.
ALERT = bytes([21, 3, 3, 0, 2, 2, 40])
for s in held:
    try:
        s.setblocking(True)
        s.sendall(ALERT)
    except OSError:
        pass
    s.close()
