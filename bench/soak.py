#!/usr/bin/env python3
"""The soak client behind bench/soak: starts vant_server in a site of its own,
sends a bounded, seeded mix of requests over many sequential connections,
checks every answer byte for byte, and then checks the server itself: alive,
descriptors and resident memory flat between the first and the last tenth of
the run, no zombie children, and the log ring intact.
Usage: soak.py SERVER REQUESTS SEED   (run inside a private network namespace)"""
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ADDR = ("127.0.0.1", 9999)
TIME_LIMIT = 280          # seconds for the whole run, start-up included
IO_TIMEOUT = 10           # seconds for any one read or write
LOG_LIMIT = 8000          # the log sink's file size limit
LOG_LINE_MAX = 1022       # the longest log line
RSS_SLACK_KB = 256        # page-granular noise allowed between the two tenths

TEXT_EXT = {"html", "htm", "css", "js", "txt", "json", "xml", "csv", "md"}
IMAGE_EXT = {"png", "jpeg", "jpg", "gif", "bmp"}
FORM_BYTES = bytes(b"abcdefghij=&"[i % 12] for i in range(256))  # maps any byte into a form


def make_files(rng):
    png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + rng.randbytes(2000)
    return {
        "index.html": b"<!doctype html>\n<title>soak</title>\n" + b"<p>vant</p>\n" * 80,
        "small.txt": b"x" * 99 + b"\n",
        "img.png": png,
        "empty.txt": b"",
        "mid.bin": rng.randbytes(29000),
        "big.bin": rng.randbytes(100000),
    }


CGI_HELLO = b"""#!/bin/sh
# A fixed greeting.
printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nhello\\n'
"""
CGI_COUNT = b"""#!/bin/sh
# The method, the byte count of the input and the query.
n=$(wc -c)
body="method=$REQUEST_METHOD bytes=$n query=$QUERY_STRING"
printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n%s' "${#body}" "$body"
"""


def content_type(name):
    ext = name.rsplit(".", 1)[1]
    if ext in IMAGE_EXT:
        return "image/" + ext
    return ("text/" if ext in TEXT_EXT else "application/") + ext


def make_site(root, files):
    os.makedirs(os.path.join(root, "static_site"))
    os.makedirs(os.path.join(root, "cgi"))
    os.makedirs(os.path.join(root, "LOG"))
    for name, data in files.items():
        with open(os.path.join(root, "static_site", name), "wb") as f:
            f.write(data)
    for name, data in (("hello", CGI_HELLO), ("count", CGI_COUNT)):
        path = os.path.join(root, "cgi", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)


class Fault(Exception):
    pass


# ---- requests and what each must be answered with ------------------------------

HEAD_RE = re.compile(
    rb"HTTP/1\.1 200 OK\r\nServer: Vant/1\.0\r\n"
    rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+\r\n"
    rb"Content-Length: (\d+)\r\nContent-type: (\S+)\r\n"
    rb"Last-modified: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+\r\n"
    rb"Connection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n")

ERRORS = {
    400: b"HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n",
    404: b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n",
    500: b"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n",
    501: b"HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n",
    505: b"HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n",
}


class Request:
    """Bytes to send and the answer they must get. kind: 'file' (a 200 head
    for `name`, with its body unless `head_only`), 'exact' (these bytes and the
    connection stays open), 'last' (these bytes, then the server closes: error
    answers, and echoes, which carry no length)."""

    def __init__(self, data, kind, expect=b"", name=None, head_only=False):
        self.data, self.kind, self.expect = data, kind, expect
        self.name, self.head_only = name, head_only


class Mix:
    def __init__(self, rng, files):
        self.rng, self.files = rng, files
        self.names = sorted(files)

    def file(self):
        name = self.rng.choice(self.names + ["/"])
        head_only = self.rng.random() < 0.3
        uri = "/" if name == "/" else "/" + name
        method = "HEAD" if head_only else "GET"
        extra = b"Host: 127.0.0.1:9999\r\nUser-Agent: soak\r\nAccept: */*\r\n" if self.rng.random() < 0.5 else b""
        data = b"%s %s HTTP/1.1\r\n%s\r\n" % (method.encode(), uri.encode(), extra)
        return Request(data, "file", name="index.html" if name == "/" else name, head_only=head_only)

    def echo(self):
        n = self.rng.randrange(0, 1500)
        body = self.rng.randbytes(n)
        if self.rng.random() < 0.5:
            body = body.translate(FORM_BYTES)
        data = b"POST /echo/%d HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (n, n) + body
        return Request(data, "last", expect=data)

    def last(self):
        """A request that ends its connection: an echo or an error answer."""
        return self.echo() if self.rng.random() < 0.4 else self.error()

    def cgi(self):
        r = self.rng.random()
        if r < 0.4:
            return Request(b"GET /cgi/hello HTTP/1.1\r\n\r\n", "exact",
                           expect=b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n")
        if r < 0.7:
            q = "k=%d" % self.rng.randrange(10**6)
            body = "method=GET bytes=0 query=%s" % q
            return Request(b"GET /cgi/count?%s HTTP/1.1\r\nAccept: */*\r\n\r\n" % q.encode(), "exact",
                           expect=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body.encode()))
        form = "a=%d&b=%s" % (self.rng.randrange(10**6), "z" * self.rng.randrange(200))
        body = "method=POST bytes=%d query=%s" % (len(form), form)
        data = b"POST /cgi/count HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form.encode())
        return Request(data, "exact",
                       expect=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body.encode()))

    def error(self):
        rng = self.rng
        junk = bytes(rng.choice(b"abc /:\t\x01\x7f\\") for _ in range(rng.randrange(1, 200)))
        cases = [
            (400, b" GET / HTTP/1.1\r\n\r\n"),
            (400, b"GET / HTTP/1.1\nHost: x\n\n"),
            (400, b"\x01" + junk + b"\r\n\r\n"),
            (400, b"GET /a\\b HTTP/1.1\r\n\r\n"),
            (400, b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"),
            (404, b"GET /missing.html HTTP/1.1\r\n\r\n"),
            (404, b"HEAD /nothing/here HTTP/1.1\r\n\r\n"),
            (404, b"GET /../etc/passwd HTTP/1.1\r\n\r\n"),
            (404, b"GET /cgi/../cgi/hello HTTP/1.1\r\n\r\n"),
            (404, b"GET /cgi/none HTTP/1.1\r\n\r\n"),
            (501, b"PUT /small.txt HTTP/1.1\r\n\r\n"),
            (501, b"get / HTTP/1.1\r\n\r\n"),
            (505, b"GET / HTTP/1.0\r\n\r\n"),
            (505, b"DELETE / HTTP/1.0\r\n\r\n"),
        ]
        status, data = rng.choice(cases)
        return Request(data, "last", expect=ERRORS[status])


# ---- one connection -------------------------------------------------------------

class Conn:
    def __init__(self):
        self.s = socket.create_connection(ADDR, timeout=IO_TIMEOUT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def fill(self):
        chunk = self.s.recv(262144)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read_exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                raise Fault("connection closed after %d of %d bytes" % (len(self.buf), n))
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_head(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                return self.read_exact(end + 4)
            if len(self.buf) > 65536 or not self.fill():
                raise Fault("no complete head: %r" % bytes(self.buf[:80]))

    def expect_close(self):
        if self.buf or self.fill():
            raise Fault("bytes after a closing answer: %r" % bytes(self.buf[:80]))

    def close(self):
        self.s.close()


def check_answer(conn, req, files):
    if req.kind == "file":
        head = conn.read_head()
        m = HEAD_RE.fullmatch(head)
        data = files[req.name]
        if not m:
            raise Fault("bad head for %s: %r" % (req.name, head[:200]))
        if int(m.group(1)) != len(data) or m.group(2).decode() != content_type(req.name):
            raise Fault("bad length or type for %s: %r" % (req.name, head))
        if not req.head_only and conn.read_exact(len(data)) != data:
            raise Fault("body of %s differs" % req.name)
        return
    got = conn.read_exact(len(req.expect))
    if got != req.expect:
        raise Fault("answer to %r: %r, expected %r" % (req.data[:60], got[:120], req.expect[:120]))
    if req.kind == "last":
        conn.expect_close()


def ends_with_echo(reqs, sent):
    """An echo's connection stays open a moment for late pipelined requests;
    a client that has sent everything says so by half-closing."""
    return sent == len(reqs) and reqs and reqs[-1].data.startswith(b"POST /echo")


def pipelined(reqs, files):
    """All requests in one write, then every answer in order."""
    c = Conn()
    try:
        c.s.sendall(b"".join(r.data for r in reqs))
        if ends_with_echo(reqs, len(reqs)):
            c.s.shutdown(socket.SHUT_WR)
        for r in reqs:
            check_answer(c, r, files)
    finally:
        c.close()


def one_by_one(reqs, files):
    """Each request is answered before the next is sent."""
    c = Conn()
    try:
        for n, r in enumerate(reqs, 1):
            c.s.sendall(r.data)
            if ends_with_echo(reqs, n):
                c.s.shutdown(socket.SHUT_WR)
            check_answer(c, r, files)
    finally:
        c.close()


def half_closed(files):
    """A request cut short by the client's half-close gets 400, then the close."""
    c = Conn()
    try:
        c.s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: soak")
        c.s.shutdown(socket.SHUT_WR)
        check_answer(c, Request(b"", "last", expect=ERRORS[400]), files)
    finally:
        c.close()


def silent():
    """Connects and closes without a byte: nothing is answered."""
    c = Conn()
    c.close()


# ---- the server process ---------------------------------------------------------

def wait_for_port(proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Fault("server exited at start-up with status %d" % proc.returncode)
        try:
            socket.create_connection(ADDR, timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise Fault("server did not listen on port 9999")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def children(pid):
    """(pid, state) of every process whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0]))
    return out


ENTRY_START = re.compile(rb"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\]]+\] ", re.M)
ENTRY = re.compile(
    rb"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\]]+\] "
    rb"(?:\[ACCESS\]  \[client \d+\] request: \[(?:GET|HEAD) \S+ HTTP/1\.1\] "
    rb"respond: \[HTTP/1\.1 200 OK\] \d+"
    rb"|\[ERROR\]  \[client \d+\]\r\n\t\[(?:400|404|500|501|505) [^\]]+\] [^\n]*)"
    rb"  \[[\w.]+\] \[line:\d+\] \[\w+\]\n")


def check_log_ring(root):
    sizes, entries = [], 0
    for n in range(3):
        path = os.path.join(root, "LOG", "run_ %d.log" % n)
        if not os.path.exists(path):
            raise Fault("log file missing: %s" % os.path.basename(path))
        with open(path, "rb") as f:
            data = f.read()
        sizes.append(len(data))
        if len(data) >= LOG_LIMIT + LOG_LINE_MAX:
            raise Fault("%s holds %d bytes" % (os.path.basename(path), len(data)))
        starts = [m.start() for m in ENTRY_START.finditer(data)] + [len(data)]
        if data and starts[0] != 0:
            raise Fault("%s does not begin with an entry" % os.path.basename(path))
        for a, b in zip(starts, starts[1:]):
            if not ENTRY.fullmatch(data, a, b):
                raise Fault("malformed log entry in %s: %r" % (os.path.basename(path), data[a:b][:200]))
            entries += 1
    return sizes, entries


# ---- the run --------------------------------------------------------------------

def connection(mix, files, rng):
    """Runs one connection of a kind drawn from the mix; returns its request count."""
    r = rng.random()
    if r < 0.50:  # a pipelined burst, sometimes ended by an echo or an error answer
        reqs = [mix.file() for _ in range(rng.randrange(1, 41))]
        if rng.random() < 0.3:
            reqs.append(mix.last())
        pipelined(reqs, files)
        return len(reqs)
    if r < 0.62:  # request by request on a kept-alive connection
        reqs = [mix.file() for _ in range(rng.randrange(1, 21))]
        if rng.random() < 0.3:
            reqs.append(mix.last())
        one_by_one(reqs, files)
        return len(reqs)
    if r < 0.70:  # a long burst of small requests
        reqs = [Request(b"GET /small.txt HTTP/1.1\r\n\r\n", "file", name="small.txt") for _ in range(100)]
        pipelined(reqs, files)
        return len(reqs)
    if r < 0.75:  # CGI programs between static answers
        reqs = [mix.cgi() if rng.random() < 0.5 else mix.file() for _ in range(rng.randrange(1, 5))]
        pipelined(reqs, files)
        return len(reqs)
    if r < 0.93:  # an echo or an error answer alone
        (pipelined if rng.random() < 0.5 else one_by_one)([mix.last()], files)
        return 1
    if r < 0.97:
        half_closed(files)
        return 1
    silent()
    return 0


def main():
    server, target, seed = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    files = make_files(rng)
    root = tempfile.mkdtemp(prefix="vant-soak-")
    make_site(root, files)
    start = time.monotonic()
    deadline = start + TIME_LIMIT
    out = open(os.path.join(root, "server.out"), "wb")
    proc = subprocess.Popen([server], cwd=root, stdout=out, stderr=subprocess.STDOUT)
    failures, sent, conns = [], 0, 0
    samples = {}  # tenth -> (fds, rss)
    elapsed, alive, kids, zombies, sizes, entries = 0.0, False, [], 0, [], 0
    first = last = (-1, -1)
    try:
        wait_for_port(proc, deadline)
        mix = Mix(rng, files)
        while sent < target and time.monotonic() < deadline and len(failures) < 20:
            try:
                sent += connection(mix, files, rng)
            except (Fault, OSError) as e:
                failures.append("connection %d: %s" % (conns, e))
            conns += 1
            tenth = min(10, sent * 10 // target)
            if tenth not in samples and tenth >= 1:
                time.sleep(0.05)  # let the server finish the connection just closed
                samples[tenth] = (fd_count(proc.pid), rss_kb(proc.pid))
        if sent < target:
            failures.append("only %d of %d requests within %d s" % (sent, target, TIME_LIMIT))
        elapsed = time.monotonic() - start
        alive = proc.poll() is None
        if not alive:
            failures.append("server exited with status %s" % proc.returncode)
        else:
            try:
                pipelined([Request(b"GET /small.txt HTTP/1.1\r\n\r\n", "file", name="small.txt")], files)
            except (Fault, OSError) as e:
                failures.append("final request: %s" % e)
        first = samples.get(1, (-1, -1))
        last = samples.get(10, (-1, -1))
        if first[0] != last[0]:
            failures.append("descriptors %d in the first tenth, %d in the last" % (first[0], last[0]))
        if last[1] > first[1] + RSS_SLACK_KB:
            failures.append("resident memory grew from %d kB to %d kB" % (first[1], last[1]))
        kids = children(proc.pid) if alive else []
        zombies = sum(1 for _, state in kids if state == "Z")
        if kids:
            failures.append("%d child processes left (%d zombies)" % (len(kids), zombies))
        sizes, entries = check_log_ring(root)
    except Fault as e:
        failures.append(str(e))
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        out.close()
    verdict = "PASS" if not failures else "FAIL"
    print("soak %s: %d requests over %d connections in %.1f s (%.0f req/s); server alive: %s; "
          "fds %d -> %d; rss %d kB -> %d kB; children %d, zombies %d; log ring %s bytes, %d entries "
          "well formed; seed %d"
          % (verdict, sent, conns, elapsed, sent / elapsed if elapsed else 0, "yes" if alive else "no",
             first[0], last[0], first[1], last[1], len(kids), zombies,
             "/".join(map(str, sizes)) or "-", entries, seed))
    if os.environ.get("SOAK_VERBOSE"):
        print("  per tenth (fds, rss kB): %s" % [samples[k] for k in sorted(samples)], file=sys.stderr)
    for f in failures:
        print("  " + f, file=sys.stderr)
    if failures:
        print("  site kept for inspection: " + root, file=sys.stderr)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
