#!/usr/bin/env python3
"""16 keep-alive clients, each looping GET / on one connection for a few
seconds: how many answers each connection got. Prints one line, the counts
sorted from most to fewest.
Usage: deploy/fairness.py PORT [SECONDS (default 3)] [CLIENTS (default 16)]"""
import socket
import sys
import threading
import time


def client(port, until, counts, i):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=until - time.time() + 1)
        while time.time() < until:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                more = s.recv(65536)
                if not more:
                    return
                got += more
            head, rest = got.split(b"\r\n\r\n", 1)
            length = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
            need = int(length[0].split(b":")[1]) if length else 0
            while len(rest) < need:
                more = s.recv(65536)
                if not more:
                    return
                rest += more
            counts[i] += 1
    except OSError:
        pass


def main():
    port = int(sys.argv[1])
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    counts = [0] * n
    until = time.time() + secs
    threads = [threading.Thread(target=client, args=(port, until, counts, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts.sort(reverse=True)
    served = sum(1 for c in counts if c > 0)
    print("%d of %d connections answered; answers each: %s" % (served, n, " ".join(map(str, counts))))


if __name__ == "__main__":
    main()
