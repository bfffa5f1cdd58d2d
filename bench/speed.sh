#!/usr/bin/env bash
# The Dadared column of the README's speed table, measured again.
#
#   bench/speed.sh [executable] [seconds] [paths]
#
# Copies the executable (default build/release/dadared) into an empty
# temporary folder, prepares there the application "bench" with
# bench/prepare-endpoints (building it when missing), starts the server on a
# free port of 127.0.0.1 and drives each path with wrk, as in the README:
# 2 s of warm-up, then `wrk --latency -t4 -c64 -d<seconds>s` (default 5),
# for every path below or those named (say "save" or "echo save").
#
#   echo   POST /bench/echo, a small JSON object, answered with itself
#   calc   POST /bench/calc {"a":…,"b":…}, answered with the body and total = a × b
#   query  POST /bench/query {"a":id}, one row of items (10 000 rows) by key
#   big    POST /bench/echo with an order of 16 KB (a customer and about 200 lines)
#   save   POST /bench/save, a new order with 3 lines each time (unique ids):
#          one transaction, committed with synchronous=FULL before the answer
#
# Prints one line per path: requests per second and the p99 latency in ms,
# then the machine (cores, CPU, memory, load average before the run) the
# figures belong to. With SPEED_CPU=1, each line is followed by the CPU time
# per request of each kind of thread (by name: "http-loop" reads requests,
# runs those that do not wait for data.db and writes replies, "db-lane" runs
# those that may wait for it, "db-writer" runs every grouped write,
# "db-walsync" syncs the WAL and ends the groups, "db-readers" ends the read
# transactions left idle, "http-watchdog" gives a held loop a thread) and of the whole process: a figure that moves far less
# with the load of other processes than requests per second do. A thread
# that ended during the run counts only in the process's figure. Every request must be answered 200: a non-2xx answer or
# a socket error is printed and fails the script. Run it on a machine that
# does nothing else: figures move with the load of other processes. Needs
# wrk (apt-get install wrk) and python3.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=${1:-$root/build/release/dadared}
seconds=${2:-5}
paths=${3:-echo calc query big save}
command -v wrk >/dev/null || { echo "speed: needs wrk (apt-get install wrk)" >&2; exit 1; }
[ -x "$exe" ] || { echo "speed: $exe is missing: cmake --build --preset release --target dadared" >&2; exit 1; }

dir=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cp "$exe" "$dir/dadared"
"$root/bench/prepare-endpoints" "$dir" 2>/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$dir" && exec ./dadared -p "$port" >server.log 2>&1) &
server=$!
base="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -s -o /dev/null -d '{}' "$base/bench/echo" && break
  if ! kill -0 "$server" 2>/dev/null; then cat "$dir/server.log" >&2; exit 1; fi
  sleep 0.1
done

# One wrk script for every path: the body is made per request from the
# path's name (passed after --) and, for save, a run tag and a counter of
# the thread, so that every saved order is a new one.
cat >"$dir/paths.lua" <<'LUA'
local kind, tag, n = "echo", "w", 0
-- Set by setup() in each thread's own state: a global, not a local.
thread_no = 0
local threads = 0
local big
function setup(thread)
  threads = threads + 1
  thread:set("thread_no", threads)
end
function init(args)
  kind, tag = args[1], args[2]
  if kind == "big" then
    -- Lines are added until the order is 16 KB.
    local lines, size = {}, 0
    while size < 16 * 1024 - 64 do
      local i = #lines + 1
      lines[i] = string.format('{"id":"line-%03d","sku":"SKU-%05d","name":"青花瓷茶杯 %d","qty":%d,"price":%d.5}', i, i * 7, i, i % 9 + 1, i)
      size = size + #lines[i] + 1
    end
    big = '{"id":"order-16k","customer":"c-1001","lines":[' .. table.concat(lines, ",") .. ']}'
  end
end
local headers = { ["Content-Type"] = "application/json" }
function request()
  n = n + 1
  local body
  if kind == "echo" then
    body = '{"id":"p-1001","name":"青花瓷茶杯","price":39.5,"tags":["cup","tea"]}'
  elseif kind == "calc" then
    body = string.format('{"a":%d,"b":2.5}', n % 1000)
  elseif kind == "query" then
    body = string.format('{"a":%d}', n % 10000 + 1)
  elseif kind == "big" then
    body = big
  else
    local id = string.format("%s-%d-%d", tag, thread_no, n)
    body = string.format('{"id":"%s","customer":"c-%d","total":12.5,"lines":[' ..
      '{"id":"%s-1","sku":"S1","qty":1},{"id":"%s-2","sku":"S2","qty":2},{"id":"%s-3","sku":"S3","qty":3}]}',
      id, n % 100, id, id, id)
  end
  return wrk.format("POST", "/bench/" .. (kind == "big" and "echo" or kind), headers, body)
end
LUA

# The figure of a wrk --latency report: requests per second and p99 in ms;
# fails on a non-2xx answer or a socket error.
figures() {
  awk -v path="$1" '
    /Non-2xx or 3xx responses/ { bad = bad " " $0 }
    /Socket errors/ { bad = bad " " $0 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                  p99 = unit == "us" ? v / 1000 : (unit == "s" ? v * 1000 : v) }
    /^Requests\/sec:/ { rps = $2 }
    END {
      if (bad != "") { printf "speed: %s:%s\n", path, bad > "/dev/stderr"; exit 1 }
      printf "| %-6s | %12.0f | %8.1f |\n", path, rps, p99
    }'
}

# "tid name cpu_ns" for every thread of the server, then "process - cpu_ns"
# for the whole process (threads that ended included).
threads() {
  local t name cpu
  for t in /proc/"$server"/task/*; do
    { name=$(tr " " _ <"$t/comm") && cpu=$(cut -d" " -f1 "$t/schedstat"); } 2>/dev/null || continue
    echo "${t##*/} $name $cpu"
  done
  awk -v hz="$(getconf CLK_TCK)" '{ printf "process - %.0f\n", ($14 + $15 + $16 + $17) * 1e9 / hz }' /proc/"$server"/stat
}

# The CPU time per request between two snapshots of threads, by thread name
# (a thread started between them counts from 0; one that ended is only in
# the process's line).
cpu_per_request() {
  awk -v n="$3" '
    FNR == NR { before[$1] = $3; next }
    $1 == "process" { printf "    %-16s             %8.1f µs/request\n", "(process)", ($3 - before["process"]) / n / 1000; next }
    { d[$2] += $3 - ($1 in before ? before[$1] : 0); count[$2]++ }
    END { for (name in d) printf "    %-16s %3d threads %8.1f µs/request\n", name, count[name], d[name] / n / 1000 }
  ' "$1" "$2" | sort
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Dadared ($exe), wrk --latency -t4 -c64 -d${seconds}s after 2 s of warm-up, on 127.0.0.1"
echo "| path   |   requests/s | p99 (ms) |"
echo "|--------|-------------:|---------:|"
failed=0
for path in $paths; do
  wrk -t4 -c64 -d2s -s "$dir/paths.lua" "$base" -- "$path" "warm" >/dev/null
  threads >"$dir/before"
  wrk --latency -t4 -c64 -d"${seconds}s" -s "$dir/paths.lua" "$base" -- "$path" "run" >"$dir/wrk.txt"
  threads >"$dir/after"
  figures "$path" <"$dir/wrk.txt" || failed=1
  if [ -n "${SPEED_CPU:-}" ]; then
    cpu_per_request "$dir/before" "$dir/after" "$(awk '/requests in/ { print $1 }' "$dir/wrk.txt")"
  fi
done
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
mem=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, $mem, $(. /etc/os-release && echo "$PRETTY_NAME"); load average before the run $load"
exit "$failed"
