#!/usr/bin/env python3
"""A well-behaved client: every INTERVAL ms, on one kept connection, GET
/healthz and POST /wakeup in turn for DURATION seconds; prints the p50, p99
and worst latency of each and how many requests failed."""
import socket
import sys
import time

host, port, duration, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]) / 1000
BODY = b'{"event":"bench","repo":"team/app","issue":1}'
REQUESTS = {
    "GET /healthz": b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /wakeup": b"POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
    + str(len(BODY)).encode() + b"\r\n\r\n" + BODY,
}
lat = {name: [] for name in REQUESTS}
failed = {name: 0 for name in REQUESTS}
conn = None


def exchange(raw):
    global conn
    if conn is None:
        conn = socket.create_connection((host, port), timeout=5)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(raw)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        rest += chunk
    return head.split(b" ")[1]


end = time.monotonic() + duration
turn = 0
while time.monotonic() < end:
    name = list(REQUESTS)[turn % 2]
    turn += 1
    start = time.monotonic()
    try:
        status = exchange(REQUESTS[name])
        if status != b"200":
            failed[name] += 1
        lat[name].append((time.monotonic() - start) * 1000)
    except OSError:
        failed[name] += 1
        if conn is not None:
            conn.close()
        conn = None
    time.sleep(max(0.0, interval - (time.monotonic() - start)))
for name, values in lat.items():
    values.sort()
    if not values:
        print(f"{name}: no answers, {failed[name]} failed")
        continue
    p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    print(f"{name}: {len(values)} answers, p50 {p(0.5):.2f} ms, p99 {p(0.99):.2f} ms, worst {values[-1]:.2f} ms, {failed[name]} failed")
