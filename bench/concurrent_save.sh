#!/usr/bin/env bash
# Concurrent saves of one match key, against the real executable (run by hand).
#
#   bench/concurrent_save.sh [executable] [clients] [posts per client]
#
# Copies the executable (default build/release/dadared) into an empty
# temporary folder and starts it on a free port. Through the HTTP APIs alone
# it then makes the table orders(id, customer) and a published, running
# application "race" whose endpoint "order" is start -> saver -> end; the
# saver inserts id and customer and matches on customer, so each customer
# must keep one row. The clients (default 8) post their orders (default 25
# each) at the same time, each with a fresh id and the customers race-0,
# race-1, ...; the script prints the replies by status and the rows of
# orders, which must equal the number of distinct customers.
# Needs curl, jq and sqlite3.
set -euo pipefail

exe=${1:-build/release/dadared}
clients=${2:-8}
posts=${3:-25}

dir=$(mktemp -d)
cp "$exe" "$dir/dadared"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$dir" && exec ./dadared -p "$port" >server.log 2>&1) &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/frame/" && break
  sleep 0.1
done

# POST path body: prints the reply body; stops the script on a status >= 400.
call() {
  local out status
  out=$(curl -sS -w '\n%{http_code}' -H 'Content-Type: application/json' -d "$2" "$base$1")
  status=${out##*$'\n'}
  if [ "$status" -ge 400 ]; then
    echo "$1 $2 -> $status ${out%$'\n'*}" >&2
    exit 1
  fi
  printf '%s' "${out%$'\n'*}"
}

tables=/frame/_plugins/dudoda/api
call "$tables/table/create" '{"table_name":"orders"}' >/dev/null
call "$tables/table/addfield" '{"table_name":"orders","field_name":"customer","field_type":2}' >/dev/null

app=$(call /frame/api/application/create '{"nameCN":"并发","nameEN":"race","kind":"api"}' | jq -r .applicationID)
handler=$(call /frame/api/handler/create \
  "{\"applicationID\":\"$app\",\"nameCN\":\"下单\",\"handlerEN\":\"order\"}" | jq -r .handlerID)
h="\"handlerID\":\"$handler\""
node=$(call /frame/api/node/add "{$h,\"sourceNodeId\":\"__start__\",\"nodeKind\":\"Process\"}" | jq -r .nodeId)
call /frame/api/node/connect "{$h,\"sourceNodeId\":\"$node\",\"targetNodeId\":\"__end__\"}" >/dev/null
call /frame/api/node/create-executor "{$h,\"nodeId\":\"$node\",\"pluginName\":\"zedu.saver\"}" >/dev/null

# The saver: bound to the request body, id (the text key) and customer
# inserted, matched on customer.
saver() { call "/frame/_plugins/zedu.saver/api$1" "{$h,\"nodeId\":\"$node\",$2}" >/dev/null; }
saver /saver/SetDefinerPath '"path":"data"'
saver /saver/SetPrimaryTable '"table":"orders"'
saver /saver/addinsertfield '"x":0'
saver /insertfield/setfieldname '"seq":1,"fieldName":"id","source":1'
saver /insertfield/setdcfield '"seq":1,"dcField":"id","valueType":1,"source":1'
saver /saver/addinsertfield '"x":0'
saver /insertfield/setfieldname '"seq":2,"fieldName":"customer","source":1'
saver /insertfield/setdcfield '"seq":2,"dcField":"customer","valueType":2,"source":1'
saver /condition/AddCondition '"type":"f2dv"'
saver /condition/SetConditionField '"type":"f2dv","seq":1,"field":"customer"'
saver /condition/SetConditionOperator '"type":"f2dv","seq":1,"operator":"="'
saver /condition/SetConditionKey '"seq":1,"key":"customer"'

call /frame/api/application/publish "{\"applicationID\":\"$app\",\"version\":1,\"displayVersion\":\"v1.0.0\"}" >/dev/null
call /frame/api/application/start "{\"applicationID\":\"$app\"}" >/dev/null

pids=()
for c in $(seq "$clients"); do
  (
    for i in $(seq 0 $((posts - 1))); do
      curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
        -d "{\"id\":\"ord-$c-$i\",\"customer\":\"race-$i\"}" "$base/race/order"
    done >"$dir/status-$c"
  ) &
  pids+=($!)
done
wait "${pids[@]}"

echo "replies by status:"
cat "$dir"/status-* | sort | uniq -c
echo "rows, distinct customers in orders:"
sqlite3 "$dir/data.db" 'SELECT COUNT(*), COUNT(DISTINCT customer) FROM orders'
