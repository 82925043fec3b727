#!/usr/bin/env bash
# scripts/copy-site, as a normal user, on a tree with what that user cannot
# read (a file at mode 000, a closed directory) and what is no file (a FIFO,
# which a reader would wait on): exactly those are left out, each named once
# on standard error; the rest arrives with its modes, links as links (a
# dangling one too), files inside a read-only directory included, exit 0.
# Usage: copy_site_test.sh   Exits 77 (skipped) when not root (it needs a
# second user to own what the first cannot read).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: not root (needs user 65534 for the copy)"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
src=$work/site
mkdir -p "$src/docs/deep" "$src/closed" "$src/ro"
echo page >"$src/index.html"
echo deep >"$src/docs/deep/a.txt"
printf '#!/bin/sh\n' >"$src/docs/run" && chmod 755 "$src/docs/run"
echo hidden >"$src/closed/inside"
echo kept >"$src/ro/k.txt"
echo secret >"$src/p.txt"
mkfifo "$src/queue"
ln -s docs/deep/a.txt "$src/link"
ln -s /nonexistent "$src/dangling"
chmod -R go+rX "$src"
chmod 000 "$src/p.txt" "$src/closed"
chmod 555 "$src/ro"
mkdir "$work/out" && chown 65534:65534 "$work/out"

status=0
setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  "$repo/scripts/copy-site" "$src" "$work/out/copy" >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || fail "exit $status: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] || fail "wrote to standard output: $(cat "$work/stdout")"

expected_err="left out $src/closed (d---------, owner root): this user cannot read it
left out $src/p.txt (----------, owner root): this user cannot read it
left out $src/queue (prw-r--r--, owner root): neither a file nor a directory"
got_err=$(sort "$work/stderr")
[ "$got_err" = "$expected_err" ] || fail "standard error:
$got_err
expected:
$expected_err"
echo "ok    the closed directory, the unreadable file and the FIFO are named, nothing else"

# path, type and mode of everything copied; a link's target too.
expected_tree="dangling l lrwxrwxrwx -> /nonexistent
docs d drwxr-xr-x
docs/deep d drwxr-xr-x
docs/deep/a.txt f -rw-r--r--
docs/run f -rwxr-xr-x
index.html f -rw-r--r--
link l lrwxrwxrwx -> docs/deep/a.txt
ro d dr-xr-xr-x
ro/k.txt f -rw-r--r--"
got_tree=$(cd "$work/out/copy" && find . -mindepth 1 \( -type l -printf '%P %y %M -> %l\n' \) -o \
  -printf '%P %y %M\n' | LC_ALL=C sort)
[ "$got_tree" = "$expected_tree" ] || fail "copied tree:
$got_tree
expected:
$expected_tree"
cmp -s "$src/docs/deep/a.txt" "$work/out/copy/docs/deep/a.txt" || fail "a.txt differs"
echo "ok    the rest is copied with its modes, links as links, the read-only directory filled"

missing=0
"$repo/scripts/copy-site" "$work/none" "$work/out2" 2>"$work/stderr" || missing=$?
[ "$missing" = 1 ] && grep -qxF "copy-site: $work/none is no directory" "$work/stderr" ||
  fail "a missing source: exit $missing, $(cat "$work/stderr")"
echo "ok    a missing source is named, exit 1"
echo "passed"
