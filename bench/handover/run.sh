#!/bin/sh
# The hand-over of an idle kept-alive connection, as clients see it: each
# client makes N requests one after another on one connection while another
# client keeps waiting; prints how many the application saw fail. Run in a
# network namespace of its own from the repository root, with the release
# build: unshare -n sh -c 'ip link set lo up && bench/handover/run.sh 2000'
# A second argument names another server binary to run instead. The waiting
# client's count of requests served is the number of hand-overs.
set -u
n=${1:-2000}
here=$(cd "$(dirname "$0")" && pwd)
server=${2:-$(pwd)/build/release/vant_server}
site=$(mktemp -d)
mkdir -p "$site/static_site" "$site/LOG" "$site/cgi"
cp static_site/index.html "$site/static_site/"
(cd "$site" && exec "$server" >/dev/null) &
pid=$!
sleep 0.3
run() {
    python3 "$here/pressure.py" 600 &
    p=$!
    sleep 0.2
    "$@"
    kill $p
    wait $p 2>/dev/null
}
run python3 "$here/py_clients.py" httpclient "$n"
run python3 "$here/py_clients.py" requests "$n"
run node "$here/node_client.js" "$n"
run node "$here/node_fetch.mjs" "$n"
# One curl for all n transfers, so that it reuses its connection.
config=$site/curl.conf
for i in $(seq "$n"); do printf 'url = "http://127.0.0.1:9999/index.html"\noutput = "/dev/null"\n'; done >"$config"
run sh -c "out=\$(curl -v -K '$config' 2>&1 | grep -E '^curl: |Connection died, retrying' | sed 's/^\*.*/retried on a fresh connection/' | sort | uniq -c | sed 's/^/curl: /'); echo \"\${out:-curl: 0 of $n transfers failed or retried}\""
kill $pid
wait $pid 2>/dev/null
rm -rf "$site"
