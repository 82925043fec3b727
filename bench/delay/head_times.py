#!/usr/bin/env python3
"""Head arrival over a delayed path. `listen` records, for every connection,
the time from a head's first byte to its empty line as the server's recv sees
it, and answers each head with a short 200. `send N SIZE...` opens a fresh
connection per size (twice: N heads on it, the first fresh, the rest on a
kept-alive connection) and sends each head in one write."""
import socket, sys, time

PORT = 9998


def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.listen(5)
    while True:
        c, _ = s.accept()
        buf, first = b"", None
        while True:
            d = c.recv(65536)
            if not d:
                break
            if first is None:
                first = time.monotonic()
            buf += d
            while b"\r\n\r\n" in buf:
                head, buf = buf.split(b"\r\n\r\n", 1)
                ms = (time.monotonic() - first) * 1000
                print(f"head {len(head) + 4} bytes whole {ms:.1f} ms after its first byte", flush=True)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                first = time.monotonic() if buf else None
        c.close()


def send(n, sizes):
    for size in sizes:
        c = socket.create_connection(("10.9.0.2", PORT))
        for _ in range(n):
            pad = size - len("GET / HTTP/1.1\r\nX-Pad: \r\n\r\n")
            c.sendall(b"GET / HTTP/1.1\r\nX-Pad: " + b"p" * pad + b"\r\n\r\n")
            got = b""
            while not got.endswith(b"\r\n\r\n"):
                got += c.recv(4096)
        c.close()


if __name__ == "__main__":
    listen() if sys.argv[1] == "listen" else send(int(sys.argv[2]), [int(x) for x in sys.argv[3:]])
