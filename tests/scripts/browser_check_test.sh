#!/usr/bin/env bash
# scripts/browser-check finishes cleanly: exit 0 after "browser check passed",
# and nothing of its own left in the temporary directory; as root, and (when
# this system lets one make a user namespace) as a normal user too. Given a
# site with a file that the user cannot read, it leaves that file out, names
# it, and passes.
# Usage: browser_check_test.sh VANT_SERVER   Exits 77 (skipped) without Chromium.
set -euo pipefail
server=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
command -v chromium >/dev/null || { echo "skipped: chromium is not installed"; exit 77; }

fail() { echo "FAIL: $*"; exit 1; }
run_as() {  # run_as WHO COMMAND...: browser-check with a fresh TMPDIR (and HOME,
  local who=$1 tmp home; shift  # where Chromium keeps its caches)
  tmp=$(mktemp -d)
  home=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp' '$home'" RETURN
  [ "$who" = root ] || chown 65534:65534 "$tmp" "$home"
  local status=0
  "$@" env TMPDIR="$tmp" HOME="$home" VANT_SERVER="$server" VANT_SITE="${site:-$repo}" \
    "$repo/scripts/browser-check" >"$tmp.out" 2>&1 || status=$?
  local out; out=$(cat "$tmp.out"); rm -f "$tmp.out"
  [ "$status" -eq 0 ] || fail "as $who: exit $status: $out"
  grep -q "^browser check passed$" <<<"$out" || fail "as $who: no pass: $out"
  [ -z "$(ls -A "$tmp")" ] || fail "as $who: left behind: $(ls -A "$tmp")"
  if [ -n "${site:-}" ]; then
    # In the user namespace root's files are owned by the unmapped "nobody".
    grep -qE "^left out $site/static_site/closed\.txt \(----------, owner (root|nobody)\): this user cannot read it$" \
      <<<"$out" || fail "as $who: closed.txt not named: $out"
    echo "ok    as $who: closed.txt left out and named, the check passed without it"
  fi
  echo "ok    as $who: exit 0 after the pass, nothing left in TMPDIR"
}
# A site the normal user can read but for one file of root's at mode 000.
closed_site() {
  site=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$site'" EXIT
  cp -r "$repo/static_site" "$repo/cgi" "$site/"
  echo secret >"$site/static_site/closed.txt"
  chmod 000 "$site/static_site/closed.txt"
  chmod -R go+rX "$site"
  chmod 000 "$site/static_site/closed.txt"
}

if [ "$(id -u)" -ne 0 ]; then
  run_as "user $(id -u)"
  echo "passed"
  exit 0
fi
run_as root
# A normal user: the server binary and the checkout must be readable by it.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if ! "${nobody[@]}" test -x "$server" -a -r "$repo/scripts/browser-check" 2>/dev/null; then
  echo "ok    as a normal user: not checked, user 65534 cannot read this checkout"
elif ! "${nobody[@]}" unshare -rn true 2>/dev/null; then
  echo "ok    as a normal user: not checked, no user namespace for user 65534 here"
else
  run_as "user 65534" "${nobody[@]}"
  closed_site
  run_as "user 65534" "${nobody[@]}"
fi
echo "passed"
