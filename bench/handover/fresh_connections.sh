#!/bin/sh
# Requests a second on fresh connections, 4 at once (wrk, "Connection: close"),
# so that a client always waits while one is served: what accepting the
# waiting client early and looking at it costs. Each server binary named is
# run three times for 5 s. Run in a network namespace of its own from the
# repository root:
#   unshare -n sh -c 'ip link set lo up && bench/handover/fresh_connections.sh OLD NEW'
site=$(mktemp -d)
mkdir -p "$site/static_site" "$site/LOG" "$site/cgi"
cp static_site/index.html "$site/static_site/"
for bin in "$@"; do
    (cd "$site" && exec "$bin" >/dev/null) &
    pid=$!
    sleep 0.3
    for i in 1 2 3; do
        wrk -t1 -c4 -d5s -H 'Connection: close' http://127.0.0.1:9999/index.html |
            grep Requests/sec | sed "s|^|$bin |"
    done
    kill $pid
    wait $pid 2>/dev/null
    sleep 0.5
done
rm -rf "$site"
