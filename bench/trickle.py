#!/usr/bin/env python3
# Server CPU per byte of a chunked body that arrives a byte per send, behind a
# large head: what reading such a body costs the server in all. Each server
# binary named is started in a site of its own and sent ROUNDS such requests
# (POST to the echo, a fresh connection each); its CPU time is read from
# /proc/PID/schedstat before and after. Run in a network namespace of its own
# from the repository root:
#   unshare -n sh -c 'ip link set lo up && bench/trickle.py OLD NEW [OLD NEW ...]'
import os
import socket
import subprocess
import sys
import tempfile
import time

ROUNDS = 3
HEAD_LINES = 98       # 98 lines of 159 bytes, with the rest a head of about 15.6 KB
CHUNKS = 1500         # 1-byte chunks, 6 bytes of body each on the wire
PAUSE_S = 0.0002      # between sends, so that each byte is a read of its own


# The same body bytes framed three ways: chunked behind a head the fast path
# reads; chunked behind a head the scanner and grammar read (one value holds a
# byte 128-255); and as a Content-Length body, which is parsed only once it is
# all there, so its figure is what the reads alone cost.
KINDS = ("chunked, fast head", "chunked, grammar head", "Content-Length")


def request(kind):
    body = b"1\r\nx\r\n" * CHUNKS + b"0\r\n\r\n"
    head = b"POST /echo HTTP/1.1\r\nHost: h" + (b"\xe9" if "grammar" in kind else b"") + b"\r\n"
    if kind == "Content-Length":
        head += b"Content-Length: %d\r\n" % len(body)
    else:
        head += b"Transfer-Encoding: chunked\r\n"
    for k in range(HEAD_LINES):
        head += b"X-Filler-%03d: " % k + b"v" * 143 + b"\r\n"
    return head + b"\r\n", body


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def one_round(head, body):
    s = socket.create_connection(("127.0.0.1", 9999))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(head)
    time.sleep(0.05)
    for i in range(len(body)):
        s.send(body[i:i + 1])
        time.sleep(PAUSE_S)
    got = b""
    s.settimeout(5)
    while len(got) < len(head) + len(body):
        part = s.recv(65536)
        if not part:
            break
        got += part
    s.close()
    return got == head + body


def measure(binary, head, body, kind):
    site = tempfile.mkdtemp()
    for d in ("static_site", "cgi", "LOG"):
        os.mkdir(os.path.join(site, d))
    server = subprocess.Popen([os.path.abspath(binary)], cwd=site, stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        before = cpu_ns(server.pid)
        echoed = all(one_round(head, body) for _ in range(ROUNDS))
        spent = cpu_ns(server.pid) - before
    finally:
        server.terminate()
        server.wait()
    per_byte_us = spent / 1000 / (ROUNDS * len(body))
    print(f"{binary}: {kind}: head {len(head)} B, body {len(body)} B a byte per send, "
          f"{per_byte_us:.2f} us of server CPU per body byte "
          f"({spent / 1e6:.0f} ms over {ROUNDS} requests){'' if echoed else ', ECHO WRONG'}")


def main():
    for kind in KINDS:
        head, body = request(kind)
        for binary in sys.argv[1:]:
            measure(binary, head, body, kind)


if __name__ == "__main__":
    main()
