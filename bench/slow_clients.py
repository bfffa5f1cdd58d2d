#!/usr/bin/env python3
"""slow_clients.py - how long a new POST waits while slow clients hold the server.

Opens CLIENTS connections to 127.0.0.1:PORT (default 4 200, more than the
server's 4 096 connection cap). Each sends a request header one byte every
INTERVAL seconds (default 3) and opens a new connection when the server closes
it. Once they are all under way, every few seconds a fresh client sends
`POST PATH` with BODY and the time to its answer is printed. Stops after
DURATION seconds (default 40) and closes every connection: bounded in count
and time, loopback only.

Usage: bench/slow_clients.py PORT [PATH] [--clients N] [--interval S] [--duration S]
"""
import argparse
import json
import selectors
import socket
import time

HEADER = b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + b"X-Pad: " + b"a" * 4000


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def timed_post(port, path, body):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        req = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        s.sendall(req)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "none"
    return time.monotonic() - start, status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path", nargs="?", default="/bench/echo")
    ap.add_argument("--clients", type=int, default=4200)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--duration", type=float, default=40.0)
    args = ap.parse_args()
    body = json.dumps({"a": 2, "b": 3, "name": "bench", "tags": ["x", "y"]}).encode()

    sel = selectors.DefaultSelector()
    clients = {}  # socket -> bytes sent
    for _ in range(args.clients):
        s = connect(args.port)
        clients[s] = 0
        sel.register(s, selectors.EVENT_READ)
    start = time.monotonic()
    next_tick = start
    next_probe = start + 2 * args.interval
    reconnects = 0
    worst = 0.0
    probes = []
    while time.monotonic() - start < args.duration:
        now = time.monotonic()
        if now >= next_tick:
            # One more byte from every slow client.
            for s in list(clients):
                pos = clients[s]
                try:
                    s.send(HEADER[pos:pos + 1])
                    clients[s] = min(pos + 1, len(HEADER) - 1)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass
            next_tick = now + args.interval
        if now >= next_probe:
            took, status = timed_post(args.port, args.path, body)
            probes.append(took)
            worst = max(worst, took)
            print(f"t={now - start:5.1f}s new POST answered {status} in {took * 1000:7.1f} ms "
                  f"(slow clients open {len(clients)}, reconnected {reconnects})", flush=True)
            next_probe = time.monotonic() + 2.0
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                # Closed by the server: come back, as an attacker would.
                sel.unregister(s)
                s.close()
                del clients[s]
                n = connect(args.port)
                clients[n] = 0
                sel.register(n, selectors.EVENT_READ)
                reconnects += 1
    for s in list(clients):
        sel.unregister(s)
        s.close()
    if probes:
        print(f"probes {len(probes)}, worst {worst * 1000:.1f} ms, "
              f"median {sorted(probes)[len(probes) // 2] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
