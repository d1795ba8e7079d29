#!/usr/bin/env python3
"""Holds abusive connections open against one HTTP service on loopback.

IDLE connections connect and send nothing; TRICKLE connections send a
request head one byte per second. Whatever the server closes is opened
again, so the load stays at its size for DURATION seconds. Prints how many
connections were opened and how many the server closed.
"""
import selectors
import socket
import sys
import time

host, port, idle, trickle, duration = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
HEAD = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 4096 + b"\r\n\r\n"

sel = selectors.DefaultSelector()
conns = {}  # socket -> [kind, bytes sent]
opened = closed = failed = 0


def open_conn(kind):
    global opened, failed
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect_ex((host, port))
    except OSError:
        failed += 1
        s.close()
        return
    conns[s] = [kind, 0]
    sel.register(s, selectors.EVENT_READ)
    opened += 1


def drop(s):
    global closed
    sel.unregister(s)
    del conns[s]
    s.close()
    closed += 1


for _ in range(idle):
    open_conn("idle")
for _ in range(trickle):
    open_conn("trickle")

end = time.monotonic() + duration
next_tick = time.monotonic()
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.1):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            kind = conns[s][0]
            drop(s)
            open_conn(kind)
    if time.monotonic() >= next_tick:
        next_tick += 1.0
        for s, state in list(conns.items()):
            if state[0] != "trickle":
                continue
            try:
                s.send(HEAD[state[1] % len(HEAD):state[1] % len(HEAD) + 1])
                state[1] += 1
            except OSError:
                pass
        missing = idle + trickle - len(conns)
        for _ in range(missing):
            open_conn("idle")
for s in list(conns):
    s.close()
print(f"abuser: {opened} connections opened, {closed} closed by the server, {failed} failed to open")
