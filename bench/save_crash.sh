#!/usr/bin/env bash
# bench/save_crash.sh [ROUNDS] [SECONDS]: kill -9 during grouped commits loses
# no answered save. Run by hand from the project's root after a release build
# (build/release/dadared and build/release/bench/prepare-endpoints).
#
# Each round prepares a fresh folder with prepare-endpoints, starts the server
# there, lets 32 clients post new orders of three lines to /bench/save (each
# client keeps the ids of the orders answered 200), kills the server with
# SIGKILL after SECONDS (default 3) while the clients are still posting, then
# opens data.db and checks that every answered order is there with its three
# lines. Rows of unanswered orders may be there or not: each order must be
# whole or absent. Prints one line per round and exits 1 on any loss.
set -euo pipefail
ROUNDS=${1:-5}
SECONDS_UP=${2:-3}
ROOT=$(pwd)
BIN=$ROOT/build/release/dadared
PREP=$ROOT/build/release/bench/prepare-endpoints
[ -x "$BIN" ] && [ -x "$PREP" ] || { echo "build the release preset first" >&2; exit 2; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

failed=0
for round in $(seq 1 "$ROUNDS"); do
    dir=$(mktemp -d /tmp/save-crash.XXXXXX)
    cp "$BIN" "$dir/"
    "$PREP" "$dir" 2>/dev/null
    port=$(free_port)
    (cd "$dir" && exec ./dadared -p "$port" >"$dir/server.log" 2>&1) &
    server=$!
    for _ in $(seq 1 100); do  # up once its application answers
        curl -sf -o /dev/null -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$port/bench/echo" && break
        sleep 0.1
    done
    # The clients: post until the server is gone; each answered id is
    # appended to answered.txt only after its 200 arrived.
    cat >"$dir/clients.py" <<'EOF'
import http.client, json, sys, threading
port, out, tag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
answered = open(out, "w")
def client(n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    i = 0
    while True:
        i += 1
        oid = f"o-{tag}-{n}-{i}"
        body = json.dumps({"id": oid, "customer": f"c-{n}", "total": 12.5,
                           "lines": [{"id": f"{oid}-{k}", "sku": "ABC"[k - 1], "qty": k} for k in (1, 2, 3)]})
        try:
            conn.request("POST", "/bench/save", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
        except Exception:
            return  # the server is gone
        if r.status == 200 and oid.encode() in data:
            with lock:
                answered.write(oid + "\n")
                answered.flush()
threads = [threading.Thread(target=client, args=(n,)) for n in range(32)]
for t in threads: t.start()
for t in threads: t.join()
answered.close()
EOF
    python3 "$dir/clients.py" "$port" "$dir/answered.txt" "$round" &
    clients=$!
    sleep "$SECONDS_UP"
    kill -9 "$server"
    wait "$clients" || true
    wait "$server" 2>/dev/null || true
    # Every answered order whole; every order present whole or absent.
    result=$(python3 - "$dir/data.db" "$dir/answered.txt" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
answered = [l.strip() for l in open(sys.argv[2]) if l.strip()]
orders = {r[0] for r in db.execute("SELECT id FROM orders")}
lines = {}
for oid, n in db.execute("SELECT order_id, count(*) FROM order_lines GROUP BY order_id"):
    lines[oid] = n
lost = [o for o in answered if o not in orders or lines.get(o) != 3]
partial = [o for o in orders if lines.get(o) != 3] + [o for o in lines if o not in orders]
print(f"answered {len(answered)}, in data.db {len(orders)}, lost {len(lost)}, partial {len(partial)}")
sys.exit(1 if lost or partial or not answered else 0)
EOF
    ) && ok=1 || ok=0
    echo "round $round: $result"
    [ "$ok" = 1 ] || failed=1
    [ "$ok" = 1 ] && rm -rf "$dir" || echo "  kept $dir"
done
[ "$failed" = 0 ] && echo "no answered save lost" || { echo "LOST OR PARTIAL SAVES"; exit 1; }
