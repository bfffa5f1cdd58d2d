#!/usr/bin/env python3
"""slow_clients.py - how long a new POST waits while slow clients hold the server.

Opens CLIENTS connections to 127.0.0.1:PORT (default 4 200, more than the
server's 4 096 connection cap). Each sends a request header one byte every
INTERVAL seconds (default 3), all of them at the same moment (the hardest case
for a server that judges slowness by time) and opens a new connection when the
server closes it; with --eager a new connection sends its first byte at once
instead of at the next tick. Once they are all under way, a fresh client sends
`POST PATH` with BODY every GAP seconds (PROBES times) on a thread of its own,
so that the slow clients keep their pace while it waits, and the time to its
answer is printed: in all, and of that until the connection was accepted by
the kernel (a dropped SYN costs a second or more there). Then every connection
is closed: bounded in count and time, loopback only.

Usage: bench/slow_clients.py PORT [PATH] [--clients N] [--interval S] [--probes N] [--gap S] [--eager]
Needs `ulimit -n` above CLIENTS + 100.
"""
import argparse
import json
import selectors
import socket
import statistics
import threading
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
    """(seconds to the whole answer, seconds to the connection, status)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        connected = time.monotonic() - start
        req = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        s.sendall(req)
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
    status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "none"
    return time.monotonic() - start, connected, status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path", nargs="?", default="/bench/echo")
    ap.add_argument("--clients", type=int, default=4200)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--probes", type=int, default=20)
    ap.add_argument("--gap", type=float, default=1.7, help="seconds between probes")
    ap.add_argument("--eager", action="store_true", help="new connections send their first byte at once")
    args = ap.parse_args()
    body = json.dumps({"a": 2, "b": 3, "name": "bench", "tags": ["x", "y"]}).encode()

    sel = selectors.DefaultSelector()
    clients = {}  # socket -> bytes sent
    counts = {"reconnects": 0}
    start = time.monotonic()
    last_tick = [start]

    def open_client():
        s = connect(args.port)
        clients[s] = 0
        sel.register(s, selectors.EVENT_READ)
        if args.eager:
            try:
                s.send(HEADER[:1])
                clients[s] = 1
            except OSError:
                pass  # not connected yet: it starts at the next tick

    for _ in range(args.clients):
        open_client()

    probes = []
    done = threading.Event()

    def prober():
        time.sleep(2 * args.interval)
        for _ in range(args.probes):
            at = time.monotonic()
            took, connected, status = timed_post(args.port, args.path, body)
            probes.append(took)
            print(f"t={at - start:5.1f}s ({at - last_tick[0]:4.2f}s after a tick) new POST answered {status} "
                  f"in {took * 1000:7.1f} ms (connected after {connected * 1000:6.1f} ms; slow clients "
                  f"{len(clients)}, reconnected {counts['reconnects']})", flush=True)
            time.sleep(max(0.0, args.gap - took))
        done.set()

    thread = threading.Thread(target=prober, daemon=True)
    thread.start()
    next_tick = start
    while not done.is_set():
        now = time.monotonic()
        if now >= next_tick:
            # One more byte from every slow client.
            last_tick[0] = now
            for s in list(clients):
                pos = clients[s]
                try:
                    s.send(HEADER[pos:pos + 1])
                    clients[s] = min(pos + 1, len(HEADER) - 1)
                except OSError:
                    pass
            next_tick += args.interval
        for key, _ in sel.select(timeout=min(0.05, max(0.0, next_tick - time.monotonic()))):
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
                open_client()
                counts["reconnects"] += 1
    thread.join()
    for s in list(clients):
        sel.unregister(s)
        s.close()
    if probes:
        ordered = sorted(probes)
        print(f"probes {len(probes)}: median {statistics.median(ordered) * 1000:.1f} ms, "
              f"90th {ordered[min(len(ordered) - 1, int(len(ordered) * 0.9))] * 1000:.1f} ms, "
              f"max {ordered[-1] * 1000:.1f} ms, over 1 s {sum(p >= 1.0 for p in probes)}")


if __name__ == "__main__":
    main()
