#!/usr/bin/env python3
"""body_memory.py [BUILD_DIR] [MIB]: peak memory of a fresh server for one large body.

Run by hand from the project's root after a release build (BUILD_DIR defaults to build/release).
For each body below it starts the executable in a fresh folder prepared by
bench/prepare-endpoints, POSTs the body (MIB MiB, default 32) once to /bench/echo, and prints
the answer's status and size, the server's VmHWM (peak resident memory) before and after, and
VmHWM after / body bytes:
  list    [{"x":1},{"x":1},...]          (the start node takes objects only: answered 500)
  object  {"items":[{"x":1},...]}        (answered with the same document)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from server_stats import free_port, vm


def body_of(kind, size):
    head, tail = (b"[", b"]") if kind == "list" else (b'{"items":[', b"]}")
    item = b'{"x":1}'
    n = (size - len(head) - len(tail) + 1) // (len(item) + 1)
    body = head + b",".join([item] * n) + tail
    return body + b" " * (size - len(body))  # white space up to the exact size


def post(port, body):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(b"POST /bench/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        s.sendall(body)
        reply = bytearray()
        while chunk := s.recv(1 << 20):
            reply += chunk
    head, _, content = bytes(reply).partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), len(content)


def one_run(build, kind, size):
    folder = tempfile.mkdtemp(prefix="dadared-mem-")
    try:
        shutil.copy(os.path.join(build, "dadared"), folder)
        subprocess.run([os.path.join(build, "bench", "prepare-endpoints"), folder],
                       check=True, stderr=subprocess.DEVNULL)
        port = free_port()
        log = open(os.path.join(folder, "server.log"), "w")
        server = subprocess.Popen(["./dadared", "-p", str(port)], cwd=folder, stdout=log, stderr=log)
        try:
            for _ in range(1000):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except ConnectionRefusedError:
                    time.sleep(0.01)
            time.sleep(0.5)
            before = vm(server.pid, "VmHWM")
            body = body_of(kind, size)
            status, answer = post(port, body)
            after = vm(server.pid, "VmHWM")
            return status, answer, before, after
        finally:
            server.terminate()
            server.wait()
            log.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    size = int(sys.argv[2] if len(sys.argv) > 2 else 32) << 20
    print(f"{'body':<7} {'bytes':>9} {'status':>6} {'answer':>9} {'VmHWM before MB':>15} "
          f"{'after MB':>8} {'after/body':>10}")
    for kind in ("list", "object"):
        status, answer, before, after = one_run(build, kind, size)
        print(f"{kind:<7} {size:>9} {status:>6} {answer:>9} {before / 2**20:>15.1f} {after / 2**20:>8.1f} "
              f"{after / size:>10.2f}")


if __name__ == "__main__":
    main()
