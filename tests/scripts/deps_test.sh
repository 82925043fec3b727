#!/usr/bin/env bash
# scripts/deps as a normal user on a machine that has every package: it finds
# programs wherever Debian installs them (/usr/sbin too, off a user's PATH),
# says nothing and exits 0. Needs root to become another user (77 otherwise).
set -euo pipefail
repo=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
bash "$repo/scripts/deps" test || { echo "skipped: packages missing for root too"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$repo/scripts/deps" "$work/deps"
chmod 755 "$work" "$work/deps"
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" bash "$work/deps" test 2>&1) && rc=0 || rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
  echo "scripts/deps test as a normal user: exit $rc, said: $out"
  exit 1
fi
echo "scripts/deps test as a normal user: exit 0, nothing missing"
