#!/usr/bin/env python3
"""first_answer.py [BUILD_DIR] [RUNS]: how soon a fresh server answers, and what it holds idle.

Run by hand from the project's root after a release build (BUILD_DIR defaults to build/release).
Each run copies the executable into a fresh folder holding 100 published applications
(bench/add-applications: app1..app99, then bench/prepare-endpoints: bench, the running one), starts it, and
sends POST /bench/echo as soon as the port accepts, again until the answer is a 200. It prints
the milliseconds from exec to the port accepting and to the first 200, and VmRSS 2 s after
exec. RUNS (default 5) fresh servers, one after another, then the medians.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BODY = b'{"a":2,"b":3,"name":"bench","tags":["x","y"]}'
REQUEST = (b"POST /bench/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY)) + BODY


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_of(port):
    """(When the port accepted, the status of one POST), or None when it does not accept yet."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            accepted = time.monotonic()
            s.sendall(REQUEST)
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    return accepted, 0
                head += chunk
            return accepted, int(head.split(b" ", 2)[1])
    except ConnectionRefusedError:
        return None


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MB
    return -1


def one_run(build):
    folder = tempfile.mkdtemp(prefix="dadared-first-")
    try:
        shutil.copy(os.path.join(build, "dadared"), folder)
        subprocess.run([os.path.join(build, "bench", "add-applications"), folder, "99"],
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run([os.path.join(build, "bench", "prepare-endpoints"), folder],
                       check=True, stderr=subprocess.DEVNULL)
        port = free_port()
        log = open(os.path.join(folder, "server.log"), "w")
        start = time.monotonic()
        server = subprocess.Popen(["./dadared", "-p", str(port)], cwd=folder, stdout=log, stderr=log)
        try:
            opened = None
            while True:
                reply = status_of(port)
                now = time.monotonic()
                if reply is None:
                    time.sleep(0.0005)
                    continue
                accepted, status = reply
                if opened is None:
                    opened = accepted
                if status == 200:
                    answered = now
                    break
                if now - start > 10:
                    raise RuntimeError(f"no 200 within 10 s (last status {status})")
            time.sleep(max(0.0, start + 2 - time.monotonic()))
            rss = vm(server.pid, "VmRSS")
            return (opened - start) * 1000, (answered - start) * 1000, rss
        finally:
            server.terminate()
            server.wait()
            log.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = []
    print(f"{'run':>3} {'port open ms':>12} {'first 200 ms':>12} {'VmRSS at 2 s MB':>15}")
    for i in range(runs):
        opened, answered, rss = one_run(build)
        results.append((opened, answered, rss))
        print(f"{i + 1:>3} {opened:>12.1f} {answered:>12.1f} {rss:>15}")
    med = [statistics.median(r[k] for r in results) for k in range(3)]
    print(f"{'med':>3} {med[0]:>12.1f} {med[1]:>12.1f} {med[2]:>15.0f}")


if __name__ == "__main__":
    main()
