#!/usr/bin/env bash
# The Debian package: scripts/package builds it from a copy of the source tree;
# it holds the two programs, the unit and the sample site, and depends on libc
# and awk. The README's package steps then run as written, as root, in a
# private mount namespace whose overlays of /usr, /etc, /var and /srv vanish
# with the test (sudo runs its command, systemctl is stood in for): the
# package installs with its dependencies checked, the installed filedump reads
# the installed image, and the installed server, started in /srv/vant as the
# unit starts it, answers GET / with the sample site's page.
# Usage: package_test.sh SOURCE_DIR   Exits 77 (skipped) without root, a mount
# namespace or apt.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: not root (the steps install under /usr)"; exit 77; }
command -v apt-get >/dev/null || { echo "skipped: no apt here"; exit 77; }
overlaid=(/usr /etc /var /srv)
if [ -z "${VANT_PACKAGE_TEST_NS:-}" ]; then
  for d in "${overlaid[@]}"; do [ -d "$d" ] || { echo "skipped: $d is missing here"; exit 77; }; done
  unshare -m -n true 2>/dev/null || { echo "skipped: no mount namespace can be made here"; exit 77; }
  export VANT_PACKAGE_TEST_NS=1
  exec unshare -m -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/tree"
(cd "$source_dir" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$work/tree" -xf -
cd "$work/tree"
# scripts/package may install dpkg-dev first: that stays, as scripts/deps's tools do.
deb=$(scripts/package 2>"$work/package.err" | tail -1) || fail "scripts/package: $(cat "$work/package.err")"
[ -f "$deb" ] || fail "no package: $deb"

listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./usr/bin/vant_server" "-rwxr-xr-x ./usr/bin/filedump" \
            "-rw-r--r-- ./usr/lib/systemd/system/vant.service" \
            "-rw-r--r-- ./usr/share/vant/static_site/index.html" \
            "-rw-r--r-- ./usr/share/vant/static_site/images/vant_header.png" \
            "-rwxr-xr-x ./usr/share/vant/cgi/hello" "-rwxr-xr-x ./usr/share/vant/cgi/form"; do
  grep -qxF -- "$want" <<<"$listing" || fail "the package lacks $want: $listing"
done
grep -v -E '^d| \./usr/(bin/(vant_server|filedump)|lib/systemd/system/vant\.service|share/vant/(static_site|cgi)/.+)$' \
  <<<"$listing" && fail "the package holds more than the programs, the unit and the site"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6 (>= " <<<"$depends" && grep -q "awk" <<<"$depends" || fail "Depends: $depends"
echo "ok    the package holds the programs, the unit and the sample site; Depends: $depends"

mount --make-rprivate /
for i in "${!overlaid[@]}"; do
  mkdir "$work/upper$i" "$work/work$i"
  mount -t overlay overlay -o "lowerdir=${overlaid[i]},upperdir=$work/upper$i,workdir=$work/work$i" "${overlaid[i]}"
done
mkdir "$work/shims"
printf '#!/bin/sh\nexec "$@"\n' >"$work/shims/sudo"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/systemctl.log" >"$work/shims/systemctl"
chmod +x "$work/shims/sudo" "$work/shims/systemctl"

# The README's package steps, from its line "scripts/package" to the end of the block.
steps=$(awk '/^    scripts\/package$/ {on = 1} on && /^$/ {exit} on {sub(/^    /, ""); print}' \
  "$source_dir/README.md")
[ -n "$steps" ] || fail "the README shows no package steps"
while IFS= read -r step; do
  PATH=$work/shims:$PATH bash -c "$step" >"$work/step.out" 2>&1 || fail "step $step: $(cat "$work/step.out")"
done <<<"$steps"
[ "$(cat "$work/systemctl.log")" = "enable --now vant" ] || fail "systemctl asked: $(cat "$work/systemctl.log")"
dpkg -s vant | grep -qx "Status: install ok installed" || fail "vant is not installed: $(dpkg -s vant)"
grep -qx "ExecStart=/usr/bin/vant_server" /usr/lib/systemd/system/vant.service || fail "the unit's ExecStart"
echo "ok    the README's package steps install it, its dependencies met"

image=/usr/share/vant/static_site/images/vant_header.png
[ "$(/usr/bin/filedump | head -1)" = "$(stat -c %s "$image")" ] || fail "filedump: $(/usr/bin/filedump | head -1)"
echo "ok    the installed filedump reads the installed image"

(cd /srv/vant && exec /usr/bin/vant_server >"$work/server.out" 2>&1) &
server=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9999/ && break; sleep 0.05; done
curl -s --max-time 5 -o "$work/page" http://127.0.0.1:9999/ || fail "GET / failed: $(cat "$work/server.out")"
cmp -s "$work/page" /usr/share/vant/static_site/index.html || fail "GET / is not the sample page"
curl -s --max-time 5 http://127.0.0.1:9999/cgi/hello | grep -q "<h1>hello, world</h1>" || fail "cgi/hello"
grep -q "request: \[GET /index.html HTTP/1.1\] respond: \[HTTP/1.1 200 OK\]" "/srv/vant/LOG/run_ 0.log" ||
  fail "no log line in /srv/vant/LOG"
echo "ok    the installed server answers GET / from the installed sample site in /srv/vant"
echo "passed"
