#!/usr/bin/env python3
"""database_waits.py [--build DIR] [--base EXE] [--only NAMES]: what waiting for data.db costs.

Run by hand from the project's root after a release build (DIR defaults to build/release). Each
scenario starts DIR/dadared (and, with --base, then the executable EXE, e.g. a copy of main's
build, side by side in the same run) in a fresh folder prepared by bench/prepare-endpoints, and
prints what the clients saw and what the server held. All clients are on this machine (loopback).

  outside-lock  another process holds data.db (BEGIN EXCLUSIVE, 20 s) while 1 500 clients POST
                /bench/save at once; meanwhile one client sends POST /bench/echo one after
                another (10 s time-out each). Prints the echo latencies (p50, p99, max, time-outs),
                the most threads the server had, the saves' answers by status (first and last
                answer after the lock began), the answered-500 orders found in data.db afterwards
                (must be none) and the answered-200 ones missing (must be none); then, 15 s after
                the last save was answered, threads, VmRSS and echo throughput (wrk, 3 s) against
                the same figures of the server when it was fresh (2 s after it started)
  lock-bound    a 12 s outside lock while 64 saves are sent: their answers by status with the
                times; --long-lock adds the same with a 60 s lock
  cold-burst    80 saves at once on a server that just started, then three more rounds, then
                one after 40 s idle: the median and p90 of each round
  long-save     an order of --lines lines (20 000) is saved, then saved again (an update) to time
                one; then updated once more, with a table edit (dudoda table/addfield) sent a
                quarter into it and an echo two fifths into it: the time each took
  table-edit    a 20 s outside lock; a table edit (table/addfield orders.note) at its start, then
                4 POST /bench/query at once, 1 000 queries at once 1 s in and application/stop 3 s
                in (then start again), with echo probes throughout: each answer's status and time
                after the lock began, the echo latencies (404 while stopped), the most threads
  refused-edit  a 15 s outside lock while 64 saves are sent; node/update-label naming the published
                save chart (refused: 409) 0.5 s in, an echo 5 s in: the time each took, the saves'
                answers by status

Needs wrk for the throughput figures, and a hard `ulimit -n` above 4 000 (raised here).
"""
import argparse
import asyncio
import os
import resource
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_stats import free_port, vm

ECHO = b'{"a":2,"b":3,"name":"bench","tags":["x","y"]}'
ADDFIELD = "/frame/_plugins/dudoda/api/table/addfield"


def request(port, path, body, timeout=30):
    """(seconds to the whole answer, status, body) of one POST on a new connection."""
    start = time.monotonic()
    status, reply = "none", b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (path.encode(), len(body)) + body)
            data = bytearray()
            while chunk := s.recv(1 << 16):
                data += chunk
            head, _, reply = bytes(data).partition(b"\r\n\r\n")
            if head:
                status = head.split(b" ", 2)[1].decode()
    except socket.timeout:
        status = "timeout"
    except OSError as e:
        status = f"error ({e.__class__.__name__})"
    return time.monotonic() - start, status, reply


def order(oid, lines=3, qty=1):
    items = ",".join('{"id":"%s-%d","sku":"S%d","qty":%d}' % (oid, i, i, qty + i) for i in range(1, lines + 1))
    return ('{"id":"%s","customer":"c-%s","total":12.5,"lines":[%s]}' % (oid, oid, items)).encode()


async def save_async(port, body, timeout):
    """(seconds, status, answered-at monotonic) of one save sent now."""
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(b"POST /bench/save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), timeout - (time.monotonic() - start))
        writer.close()
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"
    except asyncio.TimeoutError:
        status = "timeout"
    except OSError as e:
        status = f"error ({e.__class__.__name__})"
    now = time.monotonic()
    return now - start, status, now


def saves_at_once(port, bodies, timeout=90):
    async def run():
        return await asyncio.gather(*(save_async(port, b, timeout) for b in bodies))
    return asyncio.run(run())


class Server:
    """A prepared copy of an executable, started on a free port."""

    def __init__(self, exe, prepare):
        self.folder = tempfile.mkdtemp(prefix="dadared-dbwait-")
        shutil.copy(exe, os.path.join(self.folder, "dadared"))
        subprocess.run([prepare, self.folder], check=True, stderr=subprocess.DEVNULL)
        self.port = free_port()
        self.log = open(os.path.join(self.folder, "server.log"), "w")
        self.proc = subprocess.Popen(["./dadared", "-p", str(self.port)], cwd=self.folder, stdout=self.log,
                                     stderr=self.log)
        deadline = time.monotonic() + 30
        while request(self.port, "/bench/echo", ECHO, timeout=2)[1] != "200":
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not answer within 30 s")
            time.sleep(0.05)
        self.data = os.path.join(self.folder, "data.db")

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def rss(self):
        return vm(self.proc.pid, "VmRSS") / (1 << 20)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class OutsideLock:
    """Holds data.db's write lock from another process (a sqlite3 connection of this script)."""

    def __init__(self, path, seconds):
        self.path, self.seconds = path, seconds
        self.taken = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        db = sqlite3.connect(self.path, isolation_level=None, timeout=30)
        db.execute("BEGIN EXCLUSIVE")
        self.began = time.monotonic()
        self.taken.set()
        time.sleep(self.seconds)
        db.execute("ROLLBACK")
        db.close()

    def __enter__(self):
        self.thread.start()
        self.taken.wait()
        return self

    def __exit__(self, *exc):
        self.thread.join()


class Background:
    """Calls step() on a thread of its own every 50 ms while the `with` block runs (or until stop)."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.step()
            self.stop.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class Sampler(Background):
    """The most threads the server had."""

    def __init__(self, server):
        super().__init__()
        self.server, self.most = server, 0

    def step(self):
        self.most = max(self.most, self.server.threads())


class EchoProbes(Background):
    """Echo requests one after another, 50 ms apart."""

    def __init__(self, port, timeout=10):
        super().__init__()
        self.port, self.timeout = port, timeout
        self.times, self.statuses = [], {}

    def step(self):
        took, status, _ = request(self.port, "/bench/echo", ECHO, timeout=self.timeout)
        self.times.append(took * 1000)
        self.statuses[status] = self.statuses.get(status, 0) + 1

    def summary(self):
        t = sorted(self.times)
        if not t:
            return "no probes"
        p99 = t[min(len(t) - 1, int(len(t) * 0.99))]
        return (f"{len(t)} echo probes: p50 {statistics.median(t):.1f} ms, p99 {p99:.1f} ms, max {t[-1]:.1f} ms, "
                f"statuses {self.statuses}")


def by_status(results, since):
    """'200: n (first a s, last b s)' for each status, times after `since`."""
    groups = {}
    for took, status, at in results:
        groups.setdefault(status, []).append(at - since)
    return ", ".join(f"{s}: {len(ts)} (answered {min(ts):.1f}-{max(ts):.1f} s)" for s, ts in sorted(groups.items()))


def stored_orders(path, ids):
    db = sqlite3.connect(path, timeout=30)
    try:
        found = set()
        for i in range(0, len(ids), 500):
            part = ids[i:i + 500]
            rows = db.execute("SELECT id FROM orders WHERE id IN (%s)" % ",".join("?" * len(part)), part)
            found.update(r[0] for r in rows)
        return found
    finally:
        db.close()


def check_stored(server, ids, results):
    ok = [i for i, r in zip(ids, results) if r[1] == "200"]
    failed = [i for i, r in zip(ids, results) if r[1] != "200" and r[1].isdigit()]
    present = stored_orders(server.data, ok + failed)
    return (f"answered-200 orders missing from data.db: {sum(1 for i in ok if i not in present)}; "
            f"answered-error orders found in data.db: {sum(1 for i in failed if i in present)}")


def echo_throughput(port, seconds=3):
    if not shutil.which("wrk"):
        return "n/a (no wrk)"
    lua = os.path.join(tempfile.gettempdir(), "dbwait-echo.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = \'%s\'\nwrk.headers["Content-Type"] = "application/json"\n'
                % ECHO.decode())
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "-s", lua, f"http://127.0.0.1:{port}/bench/echo"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def scenario_outside_lock(exe, prepare, lock_s=20, saves=1500):
    server = Server(exe, prepare)
    try:
        time.sleep(2)
        fresh = server.threads(), server.rss(), echo_throughput(server.port)
        ids = [f"ol-{i}" for i in range(saves)]
        with Sampler(server) as sampler, OutsideLock(server.data, lock_s) as lock, \
                EchoProbes(server.port) as probes:
            time.sleep(0.2)
            results = saves_at_once(server.port, [order(i) for i in ids])
            probes.stop.set()
        last = max(r[2] for r in results)
        print(f"  during: {probes.summary()}; most threads {sampler.most}")
        print(f"  saves: {by_status(results, lock.began)}")
        print(f"  {check_stored(server, ids, results)}")
        time.sleep(max(0.0, last + 15 - time.monotonic()))
        after = server.threads(), server.rss(), echo_throughput(server.port)
    finally:
        server.stop()
    print(f"  15 s after the last answer: threads {after[0]} (fresh {fresh[0]}), VmRSS {after[1]:.0f} MiB "
          f"(fresh {fresh[1]:.0f} MiB), echo {after[2]:.0f} req/s (fresh {fresh[2]:.0f} req/s)")


def scenario_lock_bound(exe, prepare, locks=(12,), saves=64):
    for lock_s in locks:
        server = Server(exe, prepare)
        try:
            ids = [f"lb-{i}" for i in range(saves)]
            with OutsideLock(server.data, lock_s) as lock:
                time.sleep(0.2)
                results = saves_at_once(server.port, [order(i) for i in ids], timeout=lock_s + 30)
            print(f"  {lock_s} s lock, {saves} saves: {by_status(results, lock.began)}")
            print(f"  {check_stored(server, ids, results)}")
        finally:
            server.stop()


def scenario_cold_burst(exe, prepare, n=80):
    server = Server(exe, prepare)
    try:
        rounds = []
        for name in ("cold", "warm 1", "warm 2", "warm 3", "after 40 s idle"):
            if name == "after 40 s idle":
                time.sleep(40)
            results = saves_at_once(server.port, [order(f"cb-{name}-{i}") for i in range(n)])
            t = sorted(r[0] * 1000 for r in results)
            statuses = {s for _, s, _ in results}
            rounds.append(f"{name} median {statistics.median(t):.0f} ms, p90 {t[int(len(t) * 0.9)]:.0f} ms {statuses}")
            time.sleep(1)
        print("  " + "; ".join(rounds))
    finally:
        server.stop()


def scenario_long_save(exe, prepare, lines=20000):
    server = Server(exe, prepare)
    try:
        took, status, _ = request(server.port, "/bench/save", order("big", lines), timeout=120)
        print(f"  insert of {lines} lines: {status} in {took:.1f} s")
        # A first update says how long one lasts; the edit and the echo are sent a quarter and
        # two fifths into the second, so that both arrive while it runs.
        update, status, _ = request(server.port, "/bench/save", order("big", lines, qty=2), timeout=120)
        print(f"  update: {status} in {update * 1000:.0f} ms")
        out = {}

        def timed(name, path, body, delay):
            time.sleep(delay)
            out[name] = request(server.port, path, body, timeout=120)[:2]

        field = b'{"table_name":"wait_t","field_name":"note","field_type":2}'
        threads = [threading.Thread(target=timed, args=a) for a in (
            ("update again", "/bench/save", order("big", lines, qty=3), 0),
            ("table edit", ADDFIELD, field, update / 4),
            ("echo", "/bench/echo", ECHO, update * 2 / 5))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("  " + ", ".join(f"{k}: {v[1]} in {v[0] * 1000:.0f} ms" for k, v in out.items()))
    finally:
        server.stop()


def nvdata_id(server, sql, args=()):
    db = sqlite3.connect(os.path.join(server.folder, "nvdata.db"), timeout=30)
    try:
        return db.execute(sql, args).fetchone()[0]
    finally:
        db.close()


def timed_at(out, name, port, path, body, delay, since, timeout=60):
    """Sends one request `delay` s after `since`; out[name] = (status, answered at s after since, took s)."""
    time.sleep(max(0.0, since + delay - time.monotonic()))
    took, status, _ = request(port, path, body, timeout=timeout)
    out[name] = (status, time.monotonic() - since, took)


def show(out):
    return ", ".join(f"{k}: {v[0]} at {v[1]:.2f} s ({v[2] * 1000:.0f} ms)" for k, v in out.items())


def scenario_table_edit(exe, prepare, lock_s=20, queries=4, burst=1000):
    server = Server(exe, prepare)
    try:
        app_id = nvdata_id(server, "SELECT id FROM application_info WHERE name_en = 'bench'")
        query = b'{"a":1}'
        field = b'{"table_name":"orders","field_name":"note","field_type":2}'
        app = ('{"applicationID":"%s"}' % app_id).encode()
        results = [None] * burst

        def one(i):
            took, status, _ = request(server.port, "/bench/query", query, timeout=60)
            results[i] = (took, status, time.monotonic())

        def queries_at_once(delay, since):
            time.sleep(max(0.0, since + delay - time.monotonic()))
            threads = [threading.Thread(target=one, args=(i,)) for i in range(burst)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        with Sampler(server) as sampler, OutsideLock(server.data, lock_s) as lock, \
                EchoProbes(server.port, timeout=30) as probes:
            out = {}
            timed_at(out, "table/addfield", server.port, ADDFIELD, field, 0, lock.began)
            # The queries, application/stop 1 s in (then start) and the burst 2 s in, all while
            # the lock lasts.
            jobs = [(timed_at, (out, f"query {i + 1}", server.port, "/bench/query", query, 0.1, lock.began))
                    for i in range(queries)]
            jobs.append((queries_at_once, (1, lock.began)))

            def stop_then_start():
                timed_at(out, "application/stop", server.port, "/frame/api/application/stop", app, 3, lock.began)
                timed_at(out, "application/start", server.port, "/frame/api/application/start", app, 0,
                         lock.began)
            jobs.append((stop_then_start, ()))
            threads = [threading.Thread(target=f, args=a) for f, a in jobs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            probes.stop.set()
        print(f"  {show(out)}")
        done = [r for r in results if r]
        took = sorted(r[0] for r in done)
        print(f"  {burst} queries at once (sent 1 s in): {by_status(done, lock.began)}; each took median "
              f"{statistics.median(took):.2f} s, max {took[-1]:.2f} s")
        print(f"  during: {probes.summary()}; most threads {sampler.most}")
        after = request(server.port, "/bench/query", query)
        print(f"  a query after the lock: {after[1]} in {after[0] * 1000:.0f} ms; threads {server.threads()}")
    finally:
        server.stop()


def scenario_refused_edit(exe, prepare, lock_s=15, saves=64):
    server = Server(exe, prepare)
    try:
        save_id = nvdata_id(server, "SELECT id FROM handler_info WHERE name_en = 'save'")
        label = ('{"handlerID":"%s","nodeId":"__start__","label":"x"}' % save_id).encode()
        ids = [f"re-{i}" for i in range(saves)]
        out = {}
        with OutsideLock(server.data, lock_s) as lock:
            threads = [threading.Thread(target=timed_at, args=a) for a in (
                (out, "node/update-label", server.port, "/frame/api/node/update-label", label, 0.5, lock.began),
                (out, "echo", server.port, "/bench/echo", ECHO, 5, lock.began))]
            for t in threads:
                t.start()
            results = saves_at_once(server.port, [order(i) for i in ids], timeout=lock_s + 30)
            for t in threads:
                t.join()
        print(f"  {show(out)}")
        print(f"  saves: {by_status(results, lock.began)}; slowest {max(r[0] for r in results):.2f} s")
    finally:
        server.stop()


SCENARIOS = {
    "outside-lock": scenario_outside_lock,
    "lock-bound": scenario_lock_bound,
    "cold-burst": scenario_cold_burst,
    "long-save": scenario_long_save,
    "table-edit": scenario_table_edit,
    "refused-edit": scenario_refused_edit,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--base", help="another executable to run the same scenarios against")
    parser.add_argument("--only", default=",".join(SCENARIOS))
    parser.add_argument("--long-lock", action="store_true", help="lock-bound also with a 60 s lock")
    parser.add_argument("--lines", type=int, default=20000, help="the lines of long-save's order")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    prepare = os.path.join(args.build, "bench", "prepare-endpoints")
    exes = [("this build", os.path.join(args.build, "dadared"))]
    if args.base:
        exes.append(("base", args.base))
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0]} ({os.cpu_count()} cores)")
    for name in args.only.split(","):
        for label, exe in exes:
            print(f"{name} [{label}]:")
            if name == "lock-bound" and args.long_lock:
                scenario_lock_bound(exe, prepare, locks=(12, 60))
            elif name == "long-save":
                scenario_long_save(exe, prepare, lines=args.lines)
            else:
                SCENARIOS[name](exe, prepare)
            sys.stdout.flush()
    with open("/proc/loadavg") as f:
        print(f"load average at end: {f.read().split()[0]}")


if __name__ == "__main__":
    main()
