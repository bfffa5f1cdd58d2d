#!/usr/bin/env python3
"""waiting_costs.py [BUILD_DIR] [--only NAMES] [--probes N]: what waiting clients cost the server.

Run by hand from the project's root after a release build (BUILD_DIR defaults to build/release).
Starts BUILD_DIR/dadared in a fresh folder prepared by bench/prepare-endpoints, then for each
scenario below holds the clients it names open from this one machine (loopback only, bounded in
count and time) while a fresh client sends `POST /bench/calc` PROBES times, one after another,
and prints the fresh client's latency (p50, p99, max, in ms), the statuses it got, and the
server's resident memory (VmRSS) while the scenario runs and a few seconds after it:

  fresh          nothing else (the baseline)
  slow-bodies    4 200 connections, each a header announcing 32 MiB, then 16 bytes a second
  stalled        8 connections, each a header announcing 32 MiB and all but one byte of it, then
                 nothing; probes are 13-byte POSTs, and one 1 MiB POST is timed at the end
  designer-big   32 MiB to the querier's info API for handler "nope" (1, then 4 at once): the
                 time to its answer, and the probes meanwhile
  designer-mem   the peak memory (VmHWM, reset before each) of one 32 MiB record-shaped body to
                 querier info, node/add and chart/chartjson, and of four at once to chartjson
  burst          2 000, then 4 000 connections opened at once that send nothing
  echo-memory    VmRSS a few seconds after one 32 MiB echo, twenty on new connections, four at once
  idle-10k       10 000 idle connections held open (needs `ulimit -n` of 11 000 or more)

Needs a hard `ulimit -n` above 11 000 (the soft limit is raised here).
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_stats import free_port, vm

CALC = b'{"a":2,"b":3}'
QUERIER_INFO = "/frame/_plugins/zedu.querier/api/querier/info"
NODE_ADD = "/frame/api/node/add"
CHART_JSON = "/frame/api/chart/chartjson"


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"


def request(port, path, body, timeout=60):
    """(seconds to the whole answer, status) of one POST on a new connection."""
    start = time.monotonic()
    status = "none"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (path.encode(), len(body)))
            view = memoryview(body)
            for i in range(0, len(body), 1 << 20):
                s.sendall(view[i:i + (1 << 20)])
            reply = bytearray()
            while chunk := s.recv(1 << 20):
                reply += chunk
                if len(reply) > 64 and b"\r\n\r\n" in reply[:4096] and status == "none":
                    status = bytes(reply).split(b" ", 2)[1].decode()
    except OSError as e:
        status = f"error ({e.__class__.__name__})"
    return time.monotonic() - start, status


class Prober:
    """Sends probes one after another on a thread of its own until stopped."""

    def __init__(self, port, body=CALC, path="/bench/calc", count=50):
        self.port, self.body, self.path, self.count = port, body, path, count
        self.times, self.statuses = [], {}
        self.thread = threading.Thread(target=self.run)

    def run(self):
        for _ in range(self.count):
            took, status = request(self.port, self.path, self.body, timeout=30)
            self.times.append(took * 1000)
            self.statuses[status] = self.statuses.get(status, 0) + 1
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join()

    def summary(self):
        t = sorted(self.times)
        p99 = t[min(len(t) - 1, int(len(t) * 0.99))]
        return (f"p50 {statistics.median(t):.1f} ms, p99 {p99:.1f} ms, max {t[-1]:.1f} ms, "
                f"statuses {self.statuses}")


def open_many(port, n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def send_quietly(s, data):
    try:
        s.send(data)
        return True
    except OSError:
        return False


def close_all(socks):
    for s in socks:
        s.close()


def record_body(size, handler="nope"):
    head = b'{"handlerID":"%s","nodeId":"n1","items":[' % handler.encode()
    item = b'{"id":12345,"name":"item","price":1.5,"ok":true}'
    n = (size - len(head) - 2) // (len(item) + 1)
    body = head + b",".join([item] * n) + b"]}"
    return body + b" " * (size - len(body))


def settle_rss(pid, seconds=4):
    time.sleep(seconds)
    return vm(pid, "VmRSS")


def scenario_fresh(port, pid, probes):
    with Prober(port, count=probes) as p:
        pass
    print(f"fresh: {p.summary()}; RSS {mib(vm(pid, 'VmRSS'))}")


def scenario_slow_bodies(port, pid, probes, clients=4200):
    socks = open_many(port, clients)
    time.sleep(1)
    head = (b"POST /bench/calc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 33554432\r\n\r\n")
    for s in socks:
        send_quietly(s, head)
    stop = threading.Event()

    def trickle():
        while not stop.wait(1):
            for s in socks:
                send_quietly(s, b"x" * 16)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(2)
    with Prober(port, count=probes) as p:
        pass
    rss = vm(pid, "VmRSS")
    stop.set()
    t.join()
    close_all(socks)
    print(f"slow-bodies ({clients}): {p.summary()}; RSS during {mib(rss)}, after {mib(settle_rss(pid))}")


def scenario_stalled(port, pid, probes):
    size = 32 << 20
    socks = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /bench/calc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % size)
        s.sendall(b" " * (size - 1))
        socks.append(s)
    with Prober(port, body=b'{"a":2,"b":3}', count=probes) as p:
        pass
    big_took, big_status = request(port, "/bench/calc", b'{"a":2,"b":3}' + b" " * ((1 << 20) - 13))
    rss = vm(pid, "VmRSS")
    close_all(socks)
    print(f"stalled (8 x 32 MiB): 13-byte POSTs {p.summary()}; a 1 MiB POST {big_status} in "
          f"{big_took * 1000:.0f} ms; RSS during {mib(rss)}, after {mib(settle_rss(pid))}")


def scenario_designer_big(port, pid, probes):
    body = record_body(32 << 20)
    for at_once in (1, 4):
        results = []
        threads = [threading.Thread(target=lambda: results.append(request(port, QUERIER_INFO, body)))
                   for _ in range(at_once)]
        with Prober(port, count=probes) as p:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        answers = ", ".join(f"{status} in {took:.1f} s" for took, status in results)
        print(f"designer-big x{at_once}: answers {answers}; probes meanwhile {p.summary()}")


def scenario_designer_mem(port, pid, probes):
    body = record_body(32 << 20)
    for name, path, at_once in (("querier info", QUERIER_INFO, 1), ("node/add", NODE_ADD, 1),
                                ("chart/chartjson", CHART_JSON, 1), ("chart/chartjson x4", CHART_JSON, 4)):
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM
        before = vm(pid, "VmRSS")
        results = []
        threads = [threading.Thread(target=lambda: results.append(request(port, path, body)))
                   for _ in range(at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = vm(pid, "VmHWM")
        statuses = sorted(status for _, status in results)
        print(f"designer-mem {name}: {statuses}; RSS before {mib(before)}, peak {mib(peak)} "
              f"({(peak - before) / (len(body) * at_once):.1f} x the bodies), after {mib(settle_rss(pid))}")


def scenario_burst(port, pid, probes):
    for n in (2000, 4000):
        socks = open_many(port, n)
        with Prober(port, count=probes) as p:
            pass
        rss = vm(pid, "VmRSS")
        close_all(socks)
        print(f"burst ({n} idle at once): {p.summary()}; RSS during {mib(rss)}")
        time.sleep(1)


def scenario_echo_memory(port, pid, probes):
    body = record_body(32 << 20)
    request(port, "/bench/echo", body)
    one = settle_rss(pid)
    for _ in range(20):
        request(port, "/bench/echo", body)
    twenty = settle_rss(pid)
    threads = [threading.Thread(target=request, args=(port, "/bench/echo", body)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    four = settle_rss(pid)
    print(f"echo-memory (RSS a few seconds after): one 32 MiB echo {mib(one)}, twenty {mib(twenty)}, "
          f"four at once {mib(four)}")


def scenario_idle_10k(port, pid, probes):
    before = vm(pid, "VmRSS")
    socks = open_many(port, 10000)
    time.sleep(3)
    with Prober(port, count=probes) as p:
        pass
    rss = vm(pid, "VmRSS")
    close_all(socks)
    print(f"idle-10k: {p.summary()}; RSS {mib(before)} before, {mib(rss)} with them "
          f"({(rss - before) / 10000 / 1024:.1f} KiB each)")


SCENARIOS = {
    "fresh": scenario_fresh,
    "slow-bodies": scenario_slow_bodies,
    "stalled": scenario_stalled,
    "designer-big": scenario_designer_big,
    "designer-mem": scenario_designer_mem,
    "burst": scenario_burst,
    "echo-memory": scenario_echo_memory,
    "idle-10k": scenario_idle_10k,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--only", default=",".join(SCENARIOS))
    parser.add_argument("--probes", type=int, default=50)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    folder = tempfile.mkdtemp(prefix="dadared-wait-")
    try:
        shutil.copy(os.path.join(args.build, "dadared"), folder)
        subprocess.run([os.path.join(args.build, "bench", "prepare-endpoints"), folder],
                       check=True, stderr=subprocess.DEVNULL)
        port = free_port()
        log = open(os.path.join(folder, "server.log"), "w")
        server = subprocess.Popen(["./dadared", "-p", str(port)], cwd=folder, stdout=log, stderr=log)
        try:
            deadline = time.monotonic() + 30
            while request(port, "/bench/calc", CALC, timeout=2)[1] != "200":
                if time.monotonic() > deadline:
                    raise RuntimeError("the server did not answer within 30 s")
                time.sleep(0.05)
            time.sleep(2)
            print(f"fresh server: RSS {mib(vm(server.pid, 'VmRSS'))}")
            for name in args.only.split(","):
                SCENARIOS[name](port, server.pid, args.probes)
                sys.stdout.flush()
                time.sleep(1)
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
