#!/usr/bin/env bash
# deploy/replicas: two replicas behind HAProxy answer on one port, the requests
# are shared between them (each replica logs in its own LOG/), a program runs
# behind it and gets bodies and header variables intact, a request hidden in a
# body never reaches another client (as shipped, and with HAProxy keeping
# connections to the replicas open), a site file that cannot be read is left
# out and named while the rest is served, a replica killed is started again
# and no GET fails meanwhile, and stopping the script leaves no
# replica, HAProxy or veth behind.
# Usage: deploy_test.sh VANT_SERVER   Exits 77 (skipped) without root or haproxy.
set -euo pipefail
server=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "skipped: not root (veth pairs need it)"; exit 77; }
command -v haproxy >/dev/null || { echo "skipped: haproxy is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }
if [ -z "${VANT_DEPLOY_TEST_NETNS:-}" ]; then
  # A namespace of its own: the veth pairs never touch the caller's network.
  unshare -n true 2>/dev/null || { echo "skipped: cannot make a network namespace"; exit 77; }
  export VANT_DEPLOY_TEST_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/vant-deploy-test-XXXXXX)
deploy=
trap '[ -n "$deploy" ] && kill "$deploy" 2>/dev/null; rm -rf "$work"' EXIT
# The replicas serve the repository's site with one large file added.
mkdir -p "$work/site"
cp -r "$repo/static_site" "$repo/cgi" "$work/site/"
head -c $((32 << 20)) /dev/zero >"$work/site/static_site/big.bin"
# One file root cannot read once the DAC override is dropped (below): the
# replicas start without it, and the script names it.
echo secret >"$work/site/static_site/closed.txt"
chmod 000 "$work/site/static_site/closed.txt"
fail() { echo "FAIL: $*"; exit 1; }

failed=0
check() {  # check STEP...: runs a step of deploy_requests.py; a fault is counted, the test goes on
  python3 "$repo/tests/scripts/deploy_requests.py" "$@" || failed=1
}
start() {  # start [ENV=VALUE...]: deploy/replicas 2 8080 in the background, until its banner
  rm -rf "$work/r1" "$work/r2"
  "${as_user[@]}" env "$@" VANT_SERVER="$server" VANT_SITE="$work/site" VANT_DEPLOY_DIR="$work" "$repo/deploy/replicas" 2 8080 >"$work/deploy.out" 2>&1 &
  deploy=$!
  for _ in $(seq 300); do
    grep -q "stop with Ctrl-C" "$work/deploy.out" && break
    kill -0 "$deploy" 2>/dev/null || fail "deploy/replicas ended: $(cat "$work/deploy.out")"
    sleep 0.05
  done
  grep -q "^Vant: 2 replica(s) behind HAProxy on http://127.0.0.1:8080/$" "$work/deploy.out" ||
    fail "no banner: $(cat "$work/deploy.out")"
}
is_server() { [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline")" = "$server " ]; }  # not a zombie
replicas() {  # the servers among deploy/replicas' descendants (others run beside this test)
  local queue=("$deploy") p kid
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}; queue=("${queue[@]:1}")
    for kid in $(pgrep -P "$p" || true); do
      queue+=("$kid")
      is_server "$kid" && echo "$kid"
    done
  done
  return 0
}
stop() {
  kill "$deploy"
  wait "$deploy" || true
  deploy=
  sleep 0.2
}

# Root without the capabilities that let it read any file: closed.txt cannot be read.
as_user=(setpriv --bounding-set=-dac_override,-dac_read_search --)
start
as_user=()
grep -qxF "left out $work/site/static_site/closed.txt (----------, owner root): this user cannot read it" \
  "$work/deploy.out" || fail "closed.txt not named: $(cat "$work/deploy.out")"
[ ! -e "$work/r1/static_site/closed.txt" ] || fail "closed.txt was copied"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8080/closed.txt)
[ "$status" = 404 ] || fail "GET /closed.txt: $status"
echo "ok    a file that cannot be read is left out and named, the rest is served"
for i in $(seq 10); do
  curl -s --max-time 5 -o "$work/page" http://127.0.0.1:8080/ || fail "GET / failed"
  cmp -s "$work/page" "$repo/static_site/index.html" || fail "GET / is not index.html"
done
echo "ok    10 GETs of / through HAProxy"
hello=$(curl -s --max-time 5 http://127.0.0.1:8080/cgi/hello)
grep -q "<h1>hello, world</h1>" <<<"$hello" || fail "cgi/hello: $hello"
echo "ok    cgi/hello through HAProxy"
for i in 1 2; do
  lines=$(grep -c "request: \[GET /index.html HTTP/1.1\]" "$work/r$i/LOG/run_ 0.log" || true)
  [ "$lines" -ge 3 ] || fail "replica $i logged $lines of the GETs"
done
echo "ok    both replicas served and logged GETs"
[ "$(ip -o link | grep -c ' vh')" = 2 ] || fail "expected two veth halves: $(ip -o link)"

grep -q "^ *option http-server-close" "$work/haproxy.cfg" || fail "the shipped recipe lacks option http-server-close"
check forward 8080
check smuggle 8080 50 "$repo/static_site"
check held 8080 2

# A replica killed: 40 GETs from 3 s after the kill all answered, the replica
# started again in its directory and serving.
old=$(cat "$work/r1/pid")
kill -9 "$old"
sleep 3
failures=0
for i in $(seq 40); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8080/) || true
  [ "$code" = 200 ] || failures=$((failures + 1))
done
[ "$failures" = 0 ] || fail "$failures of 40 GETs failed after replica 1 was killed"
new=$(cat "$work/r1/pid")
[ "$new" != "$old" ] && kill -0 "$new" 2>/dev/null || fail "replica 1 not started again: $(cat "$work/deploy.out")"
grep -qx "replica 1 ended (status 137): starting it again" "$work/deploy.out" || fail "no word of the restart"
# HAProxy sends it requests again once two of its checks have passed: GETs
# until it has logged one more, for at most 30 s.
r1_gets() { grep -c "request: \[GET /index.html HTTP/1.1\]" "$work/r1/LOG/run_ 0.log" || true; }
served=$(r1_gets)
for i in $(seq 300); do
  curl -s -o /dev/null --max-time 5 http://127.0.0.1:8080/ || true
  [ "$(r1_gets)" -gt "$served" ] && break
  sleep 0.1
done
[ "$(r1_gets)" -gt "$served" ] || fail "replica 1 serves nothing since its restart"
echo "ok    replica 1 killed: 0 of 40 GETs failed from 3 s after, and it serves again"

running=$(replicas)
[ "$(wc -w <<<"$running")" = 2 ] || fail "expected two replicas: $running"
stop
[ "$(ip -o link | grep -c ' vh')" = 0 ] || fail "veth left behind: $(ip -o link)"
curl -s --max-time 2 http://127.0.0.1:8080/ >/dev/null && fail "HAProxy still answers"
for pid in $running; do
  ! is_server "$pid" || fail "replica $pid still runs"
done
echo "ok    stopping leaves nothing behind"

# HAProxy shares its connections to the replicas between clients here: only
# the replicas' framing keeps the victim's answers its own.
start VANT_DEPLOY_TEST_REUSE=1
grep -q "^ *option http-server-close" "$work/haproxy.cfg" && fail "VANT_DEPLOY_TEST_REUSE=1 kept option http-server-close"
echo "ok    VANT_DEPLOY_TEST_REUSE=1: HAProxy keeps its connections to the replicas"
check smuggle 8080 50 "$repo/static_site"
stop

[ "$failed" = 0 ] || fail "see above"
echo "passed"
