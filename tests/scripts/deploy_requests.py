#!/usr/bin/env python3
"""Requests through deploy/replicas for its test: what a program receives
through HAProxy (a form POST, a chunked POST, Cookie and User-Agent), a victim
on a kept-alive connection that gets only its own answers while an attacker
hides a request in a body, and a GET / answered while slow readers hold
every replica.

Usage: deploy_requests.py forward PORT
       deploy_requests.py smuggle PORT ROUNDS STATIC_SITE
       deploy_requests.py held PORT REPLICAS   (the site has /big.bin, 32 MiB)
Prints one "ok" or "FAIL: ..." line per check and exits 1 when one failed.
"""
import socket
import sys
import time

faults = 0


class Fault(Exception):
    pass


def fail(msg):
    raise Fault(msg)


def checked(run):
    """Runs one check; its fault is printed and counted, the next check runs."""
    global faults
    try:
        run()
    except (Fault, OSError, EOFError, ValueError, IndexError) as e:
        print(f"FAIL: {e if isinstance(e, Fault) else repr(e)}")
        faults += 1


class Conn:
    """A client connection that reads answers one at a time by their framing."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def answer(self):
        """(status, {lower-case name: value}, body) of the next answer; an
        answer without a length ends at the close."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            n = int(fields["content-length"])
            while len(self.buf) < n:
                self._more()
            body, self.buf = self.buf[:n], self.buf[n:]
        else:
            try:
                while True:
                    self._more()
            except EOFError:
                pass
            body, self.buf = self.buf, b""
        return status, fields, body

    def answer_to(self, request):
        self.send(request)
        try:
            return self.answer()
        finally:
            self.close()

    def close(self):
        self.sock.close()


def ask(port, request):
    c = Conn(port)
    try:
        c.send(request)
        return c.answer()
    finally:
        c.close()


def chunked(body, size=5):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\n\r\n"


def forward(port):
    form = b"name=Vant&lang=C%2B%2B20"
    cases = [
        ("form POST (Content-Length)",
         b"POST /cgi/form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         b"Content-Length: %d\r\n\r\n%s" % (len(form), form)),
        ("form POST (chunked, 5-byte pieces)",
         b"POST /cgi/form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n" + chunked(form)),
    ]
    def form_case(label, request):
        status, _, body = ask(port, request)
        if status != 200 or b"<td>name</td><td>Vant</td>" not in body \
                or b"<td>lang</td><td>C++20</td>" not in body:
            fail(f"{label}: {status} {body[-400:]!r}")
        print(f"ok    {label} reaches cgi/form intact")

    for label, request in cases:
        checked(lambda: form_case(label, request))
    checked(lambda: env_case(port))
    checked(lambda: refused_codings(port))


def env_case(port):
    status, _, body = ask(port, b"GET /cgi/env?q=1 HTTP/1.1\r\nHost: x\r\nCookie: sid=42; theme=dark\r\n"
                                b"User-Agent: deploy-test/1.0\r\n\r\n")
    for want in [b"HTTP_COOKIE=sid=42; theme=dark", b"HTTP_USER_AGENT=deploy-test/1.0",
                 b"QUERY_STRING=q=1", b"REQUEST_METHOD=GET"]:
        if status != 200 or want not in body:
            fail(f"cgi/env lacks {want.decode()}: {status} {body[-600:]!r}")
    print("ok    Cookie and User-Agent reach cgi/env as HTTP_COOKIE and HTTP_USER_AGENT")


def refused_codings(port):
    """Any Transfer-Encoding but chunked alone is refused before a replica sees it."""
    for codings in [[b"gzip"], [b"gzip, chunked"], [b"chunked, gzip"], [b"identity"],
                    [b"chunked,"], [b"chunked", b"chunked"], [b"gzip", b"chunked"]]:
        te = b"".join(b"Transfer-Encoding: " + c + b"\r\n" for c in codings)
        status, _, body = ask(port, b"POST /cgi/hello HTTP/1.1\r\nHost: x\r\n" + te + b"\r\n"
                                    + chunked(b"name=Vant"))
        if status not in (400, 422, 501):
            fail(f"Transfer-Encoding {codings}: {status} {body[:200]!r}")
    print("ok    Transfer-Encoding other than chunked is refused (400, 422 or 501)")


HIDDEN = b"GET /notes.txt HTTP/1.1\r\nHost: hidden\r\n\r\n"
ATTACKS = [
    ("Content-Length", b"POST /cgi/hello HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
     % (len(HIDDEN), HIDDEN)),
    ("content-length", b"POST /cgi/hello HTTP/1.1\r\nHost: x\r\ncontent-length: %d\r\n\r\n%s"
     % (len(HIDDEN), HIDDEN)),
    ("chunked", b"POST /cgi/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunked(HIDDEN, len(HIDDEN))),
]


def smuggle(port, rounds, site):
    own = open(site + "/about.json", "rb").read()
    for label, attack in ATTACKS:
        checked(lambda: smuggle_rounds(port, rounds, own, label, attack))


def smuggle_rounds(port, rounds, own, label, attack):
    victim_request = b"GET /about.json HTTP/1.1\r\nHost: victim\r\n\r\n"
    victim = Conn(port)
    reconnects = 0
    for r in range(rounds):
        for step in ("before", "after", "after"):
            try:
                victim.send(victim_request)
                status, _, body = victim.answer()
            except (EOFError, ConnectionError):
                # HAProxy may close a kept-alive client connection; the
                # victim opens another and asks again.
                reconnects += 1
                victim.close()
                victim = Conn(port)
                victim.send(victim_request)
                status, _, body = victim.answer()
            if status != 200 or body != own:
                fail(f"{label}, round {r + 1}: the victim's request ({step} the attack) got "
                     f"{status} {body[:120]!r} in place of /about.json")
            if step == "before":
                attacker = Conn(port)
                attacker.send(attack)
                try:
                    attacker.answer()
                except (EOFError, ConnectionError):
                    pass
                attacker.close()
    victim.close()
    print(f"ok    {rounds} rounds, a request hidden in a {label} body: the victim got only "
          f"its own answers ({reconnects} reconnects)")


def held(port, replicas):
    """Two slow readers of a large file per replica hold every replica; a GET /
    still gets its answer within seconds, because HAProxy hands it to a replica
    as the next waiting client and the replica cuts the reader it serves."""
    readers = []
    for _ in range(2 * replicas):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: reader\r\n\r\n")
        s.setblocking(False)
        readers.append(s)
    for _ in range(10):  # 4 KiB a second: enough to stay alive at HAProxy, too little for a replica
        time.sleep(0.1)
        for s in readers:
            try:
                s.recv(400)
            except BlockingIOError:
                pass
    start = time.monotonic()
    status, _, body = Conn(port, timeout=30).answer_to(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    took = time.monotonic() - start
    for s in readers:
        s.close()
    if status != 200 or took > 10:
        fail(f"GET / behind {len(readers)} slow readers: {status} after {took:.1f} s")
    print(f"ok    GET / behind {len(readers)} slow readers of a 32 MiB file: answered in {took:.1f} s")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "forward":
        forward(int(sys.argv[2]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "held":
        checked(lambda: held(int(sys.argv[2]), int(sys.argv[3])))
    elif len(sys.argv) >= 5 and sys.argv[1] == "smuggle":
        smuggle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        print(__doc__)
        sys.exit(2)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
