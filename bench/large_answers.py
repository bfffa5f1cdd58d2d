#!/usr/bin/env python3
"""large_answers.py [--build DIR] [--base EXE] [--sizes N,...] [--budget S]: what answering N rows costs.

Run by hand from the project's root after a release build (DIR defaults to build/release). For each
executable (DIR/dadared, then with --base the executable EXE, e.g. a copy of main's build) it starts
a server in a fresh folder prepared by bench/prepare-endpoints and, for each N of --sizes (default
1000,4000,16000,64000), times on 127.0.0.1, one request after another:

  save       POST /bench/save of a new order of N lines (each time another order)
  lines      POST /bench/lines: a querier answering the N lines of one order
  sub-one    POST /bench/customer: a querier answering one order with a sub-querier answering its N lines
  sub-many   POST /bench/customer: N/16 orders of 16 lines each (saved beforehand, not timed), the
             orders answered by the querier and their N lines by the sub-querier
  drop       POST /bench/drop: a deleter deleting an order of N lines (one of those saved above) and
             answering the order, with a sub-deleter answering its N lines
  purge      POST /bench/purge: a deleter deleting a customer's N/16 orders of 16 lines each (saved
             beforehand, not timed; another customer each time) and answering them, with a
             sub-deleter answering their N lines

Each path runs --repeat times (default 3); printed are the median time per request in seconds and
the server process's CPU time per request (user + system, from /proc/PID/stat), which moves less
with the load of other processes than the time does. Every answer must be 200 and hold the N rows.
A path whose request took longer than --budget seconds (default 30) is not run for larger N.
"""
import argparse
import json
import os
import statistics
import sys
import time

from database_waits import Server, request

PER_ORDER = 16


def order(oid, customer, lines):
    items = ",".join('{"id":"%s-%d","sku":"S%d","qty":%d}' % (oid, i, i % 97, i % 9 + 1) for i in range(lines))
    return ('{"id":"%s","customer":"%s","total":12.5,"lines":[%s]}' % (oid, customer, items)).encode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lines_answered(reply, path):
    """The number of lines in an answer: under "lines", or under each order's "lines"."""
    doc = json.loads(reply)
    if path == "lines":
        return len(doc["lines"])
    if path == "customer":
        return sum(len(o.get("lines", [])) for o in doc["orders"])
    return sum(len(o.get("lines", [])) for o in doc["deleted"])


def timed(server, path, bodies, n):
    """(median seconds, CPU seconds per request) of POSTing each body in turn; every answer 200 with n lines."""
    times = []
    before = cpu_seconds(server.proc.pid)
    for body in bodies:
        took, status, reply = request(server.port, "/bench/" + path, body, timeout=600)
        if status != "200":
            raise RuntimeError(f"{path}: answered {status}: {reply[:200]!r}")
        if path != "save" and lines_answered(reply, path) != n:
            raise RuntimeError(f"{path}: {lines_answered(reply, path)} lines answered, {n} expected")
        times.append(took)
    return statistics.median(times), (cpu_seconds(server.proc.pid) - before) / len(bodies)


def save_orders(server, customer, count):
    """Saves `count` orders of PER_ORDER lines for `customer`, untimed."""
    for k in range(count):
        took, status, reply = request(server.port, "/bench/save", order(f"{customer}-{k}", customer, PER_ORDER))
        if status != "200":
            raise RuntimeError(f"save: answered {status}: {reply[:200]!r}")


def run(exe, prepare, sizes, repeat, budget):
    server = Server(exe, prepare)
    over = set()  # the paths past the budget
    try:
        print("| N | path | s per request | CPU s per request |")
        print("|---:|---|---:|---:|")
        for n in sizes:
            def case(name, path, bodies, lines=n):
                if name in over:
                    print(f"| {n} | {name} | skipped | |")
                    return
                median, cpu = timed(server, path, bodies, lines)
                print(f"| {n} | {name} | {median:.3f} | {cpu:.3f} |")
                sys.stdout.flush()
                if median > budget:
                    over.add(name)

            ids = [f"big-{n}-{r}" for r in range(repeat)]
            case("save", "save", [order(i, f"one-{i}", n) for i in ids])
            case("lines", "lines", [b'{"id":"%s"}' % ids[0].encode()] * repeat)
            case("sub-one", "customer", [b'{"customer":"one-%s"}' % ids[0].encode()] * repeat)
            save_orders(server, f"many-{n}", n // PER_ORDER)
            case("sub-many", "customer", [b'{"customer":"many-%d"}' % n] * repeat, n // PER_ORDER * PER_ORDER)
            case("drop", "drop", [b'{"id":"%s"}' % i.encode() for i in ids])
            for r in range(repeat):
                save_orders(server, f"purge-{n}-{r}", n // PER_ORDER)
            case("purge", "purge", [b'{"customer":"purge-%d-%d"}' % (n, r) for r in range(repeat)],
                 n // PER_ORDER * PER_ORDER)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--base", help="another executable to time the same way, after this build")
    parser.add_argument("--sizes", default="1000,4000,16000,64000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--budget", type=float, default=30)
    args = parser.parse_args()
    prepare = os.path.join(args.build, "bench", "prepare-endpoints")
    exes = [("this build", os.path.join(args.build, "dadared"))]
    if args.base:
        exes.append(("base", args.base))
    sizes = [int(s) for s in args.sizes.split(",")]
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0]} ({os.cpu_count()} cores)")
    for label, exe in exes:
        print(f"{label} ({exe}):")
        run(exe, prepare, sizes, args.repeat, args.budget)
    with open("/proc/loadavg") as f:
        print(f"load average at end: {f.read().split()[0]}")


if __name__ == "__main__":
    main()
