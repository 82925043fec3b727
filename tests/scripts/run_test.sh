#!/usr/bin/env bash
# scripts/run: with port 9999 taken it names the holder and how to stop it and
# exits non-zero before any banner (and before building); in a copy of the
# source tree that only scripts/run has built, cmake --install installs both
# programs. Usage: run_test.sh SOURCE_DIR CMAKE   (port 9999: in a namespace of its own)
set -euo pipefail
source=$1
cmake=$2
work=$(mktemp -d /tmp/vant-run-test-XXXXXX)
holder=
server=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  [ -n "$server" ] && kill -- -"$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The holder reuses the address as the server does: connections of earlier
# tests in TIME_WAIT on port 9999 must not keep it from listening.
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9999)); s.listen(); print("ready", flush=True); time.sleep(120)' \
  >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 100); do grep -q ready "$work/holder.out" && break; sleep 0.05; done
grep -q ready "$work/holder.out" || fail "port 9999 could not be taken: $(cat "$work/holder.out")"
status=0
timeout 60 "$source/scripts/run" >"$work/taken.out" 2>&1 || status=$?
out=$(cat "$work/taken.out")
[ "$status" -ne 0 ] || fail "scripts/run exited 0 with the port taken: $out"
[ "$status" -ne 124 ] || fail "scripts/run did not end with the port taken: $out"
grep -q "port 9999 is taken" <<<"$out" || fail "no word of the port: $out"
if command -v ss >/dev/null; then
  grep -q "held by python3 (process $holder): .* kill $holder$" <<<"$out" || fail "holder not named: $out"
fi
grep -q -e "Vant: open" -e "Echo Server" <<<"$out" && fail "a banner with the port taken: $out"
echo "ok    port taken: holder named, exit $status, no banner"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=

# A copy of the sources, built by scripts/run alone.
mkdir "$work/tree"
tar -C "$source" --exclude=./build --exclude=./.git --exclude='./LOG/*' -cf - . | tar -C "$work/tree" -xf -
setsid "$work/tree/scripts/run" >"$work/run.out" 2>&1 &
server=$!
for _ in $(seq 1200); do
  grep -q "Echo Server" "$work/run.out" && break
  kill -0 "$server" 2>/dev/null || fail "scripts/run ended: $(cat "$work/run.out")"
  sleep 0.1
done
grep -q "Echo Server" "$work/run.out" || fail "no banner: $(cat "$work/run.out")"
kill -- -"$server"; wait "$server" 2>/dev/null || true; server=
"$cmake" --install "$work/tree/build/run" --prefix "$work/prefix" >"$work/install.out" 2>&1 ||
  fail "cmake --install after scripts/run: $(cat "$work/install.out")"
for program in vant_server filedump; do
  [ -x "$work/prefix/bin/$program" ] || fail "$program not installed: $(cat "$work/install.out")"
done
"$work/prefix/bin/filedump" | head -1 | grep -q -E '^[0-9]+$' || fail "installed filedump does not run"
echo "ok    cmake --install on a tree built only by scripts/run installs both programs"
echo "passed"
