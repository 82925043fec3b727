#!/usr/bin/env python3
"""The service set-up: contrib/vant.service passes systemd-analyze verify; the
installed server started the way the unit starts it (an unprivileged user,
no new privileges, its working directory a site owned by root with LOG/ the
only place it may write) serves the sample site and runs the sample programs;
and the README's steps, run in their order in a copy of the tree, work.

Usage: service_test.py verify|run|steps CMAKE BUILD_DIR SOURCE_DIR
Exits 77 (skipped, with the reason) when a check cannot be made here.
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
NOBODY = 65534
# Tries to write in each directory of the site; says which ones let it.
PROBE = r"""#!/bin/sh
wrote=
for d in . static_site cgi LOG; do
    if (: >"$d/probe.tmp") 2>/dev/null; then wrote="$wrote $d"; rm -f "$d/probe.tmp"; fi
done
printf 'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s' "${#wrote}" "$wrote"
"""


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def check(ok, what):
    if not ok:
        print("FAIL: " + what)
        sys.exit(1)
    print("ok    " + what)


def install(cmake, build, into):
    """cmake --install into a prefix; the installed bin/ directory."""
    subprocess.run([cmake, "--install", build, "--prefix", into], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(into, "bin")


def verify(cmake, build, source):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        skip("systemd-analyze is not installed (no systemd here)")
    with tempfile.TemporaryDirectory() as tmp:
        bindir = install(cmake, build, os.path.join(tmp, "prefix"))
        # The unit names the default prefix; verify checks that ExecStart exists.
        text = open(os.path.join(source, "contrib", "vant.service")).read()
        check("ExecStart=/usr/local/bin/vant_server\n" in text, "unit runs the installed server")
        unit = os.path.join(tmp, "vant.service")
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=/usr/local/bin/", "ExecStart=%s/" % bindir))
        got = subprocess.run([analyze, "verify", unit], capture_output=True, text=True)
        check(got.returncode == 0 and got.stdout + got.stderr == "",
              "systemd-analyze verify finds nothing: %r" % (got.stdout + got.stderr))
        for line in ("DynamicUser=yes", "WorkingDirectory=/srv/vant", "ProtectSystem=strict",
                     "BindPaths=/var/log/vant:/srv/vant/LOG", "NoNewPrivileges=yes",
                     "Restart=on-failure"):
            check(line + "\n" in text, "unit sets " + line)


def as_nobody(command):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
            "--no-new-privs", "--"] + command


def ask(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", 9999, timeout=10)
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, data


def listing(root):
    """Every path under root but LOG/, with its mode, size and mtime."""
    seen = []
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if os.path.join(d, x) != os.path.join(root, "LOG")]
        for name in [d] + [os.path.join(d, f) for f in files]:
            st = os.lstat(name)
            seen.append((name, st.st_mode, st.st_size, st.st_mtime_ns))
    return sorted(seen)


def run(cmake, build, source):
    if os.geteuid() != 0:
        skip("not root: the server cannot be started as another user")
    if shutil.which("setpriv") is None:
        skip("setpriv is not installed (util-linux)")
    if subprocess.run(as_nobody(["/bin/true"]), capture_output=True).returncode != 0:
        skip("cannot switch to user %d here (a user namespace without it?)" % NOBODY)
    tmp = tempfile.mkdtemp(prefix="vant-service-")
    server = None
    try:
        # Everything nobody runs or reads lies in a temporary directory: the
        # checkout may sit under a directory nobody cannot enter.
        os.chmod(tmp, 0o755)
        bindir = install(cmake, build, os.path.join(tmp, "prefix"))
        site = os.path.join(tmp, "srv")
        os.mkdir(site)
        shutil.copytree(os.path.join(source, "static_site"), os.path.join(site, "static_site"))
        shutil.copytree(os.path.join(source, "cgi"), os.path.join(site, "cgi"))
        with open(os.path.join(site, "cgi", "probe"), "w") as f:
            f.write(PROBE)
        os.chmod(os.path.join(site, "cgi", "probe"), 0o755)
        log = os.path.join(site, "LOG")
        os.mkdir(log)
        os.chown(log, NOBODY, NOBODY)
        before = listing(site)

        out = open(os.path.join(tmp, "server.out"), "wb")
        server = subprocess.Popen(as_nobody([os.path.join(bindir, "vant_server")]), cwd=site,
                                  env={}, stdout=out, stderr=subprocess.STDOUT)
        for _ in range(500):
            if server.poll() is not None:
                check(False, "server started: " + open(out.name).read())
            try:
                socket.create_connection(("127.0.0.1", 9999), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        status = open("/proc/%d/status" % server.pid).read()
        check("\nUid:\t%d\t%d\t%d\t%d\n" % ((NOBODY,) * 4) in status, "server runs as user %d" % NOBODY)
        check("\nNoNewPrivs:\t1\n" in status, "server has no new privileges")

        index = open(os.path.join(site, "static_site", "index.html"), "rb").read()
        check(ask("GET", "/") == (200, index), "GET / serves the site's index.html")
        check(ask("GET", "/style.css")[0] == 200, "GET /style.css answers 200")
        code, hello = ask("GET", "/cgi/hello")
        check(code == 200 and b"<h1>hello, world</h1>" in hello, "cgi/hello runs")
        code, env = ask("GET", "/cgi/env?x=1")
        check(code == 200 and b"QUERY_STRING=x=1\n" in env, "cgi/env runs")
        code, form = ask("POST", "/cgi/form", "name=Vant")
        check(code == 200 and b"<tr><td>name</td><td>Vant</td></tr>" in form, "cgi/form runs")
        check(ask("GET", "/cgi/probe") == (200, b" LOG"), "a program may write in LOG/ alone")

        logged = open(os.path.join(log, "run_ 0.log"), "rb").read()
        check(b"request: [GET /index.html HTTP/1.1] respond: [HTTP/1.1 200 OK]" in logged,
              "the log is written")
        check(os.stat(os.path.join(log, "run_ 0.log")).st_uid == NOBODY, "the log is nobody's")
        check(listing(site) == before, "nothing in the site changed but LOG/")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


def readme_steps(source):
    """The command lines of the README's block of service steps, in order."""
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    start = text.index("\n## Running as a service\n")
    section = text[start:text.index("\n## ", start + 1)]
    block = re.search(r"\n\n((?:    \S.*\n)+)", section[section.index("in this order"):])
    return [line[4:] for line in block.group(1).splitlines()]


# Stand-ins for the commands that would change the machine for good or that
# need systemd running: sudo runs its command (the test is root already);
# systemctl records what it was asked.
SUDO = '#!/bin/sh\nexec "$@"\n'
SYSTEMCTL = '#!/bin/sh\necho "$*" >>"$VANT_SYSTEMCTL_LOG"\n'
# The places the steps write, each under an overlay that a private mount
# namespace drops at the end.
OVERLAID = ("/usr/local/bin", "/srv", "/etc/systemd/system")


def steps(cmake, build, source):
    if os.geteuid() != 0:
        skip("not root: the steps install under /usr/local and /srv")
    if shutil.which("systemd-analyze") is None:
        skip("systemd-analyze is not installed (no systemd here)")
    if os.environ.get("VANT_SERVICE_STEPS_NS") is None:
        if any(not os.path.isdir(d) for d in OVERLAID):
            skip("one of %s is missing here" % ", ".join(OVERLAID))
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            skip("no mount namespace can be made here")
        env = dict(os.environ, VANT_SERVICE_STEPS_NS="1")
        sys.exit(subprocess.run(["unshare", "-m", sys.executable] + sys.argv, env=env).returncode)

    tmp = tempfile.mkdtemp(prefix="vant-steps-")
    try:
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        for n, d in enumerate(OVERLAID):
            upper, work = os.path.join(tmp, "upper%d" % n), os.path.join(tmp, "work%d" % n)
            os.mkdir(upper)
            os.mkdir(work)
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=%s,upperdir=%s,workdir=%s" % (d, upper, work), d], check=True)
        shims = os.path.join(tmp, "shims")
        os.mkdir(shims)
        for tool, text in (("sudo", SUDO), ("systemctl", SYSTEMCTL)):
            with open(os.path.join(shims, tool), "w") as f:
                f.write(text)
            os.chmod(os.path.join(shims, tool), 0o755)
        tree = os.path.join(tmp, "tree")
        shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", ".git", "*.log"))
        asked = os.path.join(tmp, "systemctl.log")
        env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], VANT_SYSTEMCTL_LOG=asked)
        lines = readme_steps(source)
        check(lines[-1].endswith("scripts/log -f /var/log/vant"), "the steps end with following the log")
        for line in lines[:-1]:  # the last follows a running service's log until Ctrl-C
            got = subprocess.run(["bash", "-c", line], cwd=tree, env=env, capture_output=True,
                                 text=True)
            if got.returncode != 0:
                print((got.stdout + got.stderr)[-2000:])
            check(got.returncode == 0, "step runs: " + line)
            if line.startswith("systemd-analyze verify"):
                check(got.stdout + got.stderr == "", "verify finds nothing: %r" % (got.stdout + got.stderr))
        for path in ("/usr/local/bin/vant_server", "/usr/local/bin/filedump",
                     "/srv/vant/static_site/index.html", "/srv/vant/cgi/hello",
                     "/etc/systemd/system/vant.service"):
            check(os.path.exists(path), "the steps made " + path)
        check(os.path.isdir("/srv/vant/LOG"), "the steps made /srv/vant/LOG")
        check(open(asked).read() == "daemon-reload\nenable --now vant\n",
              "systemctl asked to reload, then to enable and start vant")
    finally:
        shutil.rmtree(os.path.join(tmp, "tree"), ignore_errors=True)
        for d in OVERLAID:
            subprocess.run(["umount", d], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    modes = {"verify": verify, "run": run, "steps": steps}
    if len(sys.argv) != 5 or sys.argv[1] not in modes:
        print(__doc__, file=sys.stderr)
        return 2
    mode, cmake, build, source = sys.argv[1:]
    modes[mode](cmake, build, source)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
