#!/usr/bin/env python3
"""Against vant_server at 10.9.0.2 over the delayed path (delay_path.py): a
client A sends a head in one write on a fresh connection, and a second client
B connects right after, so that A's head is bounded as while another client
waits. Prints A's status line and B's wait. `slow` instead dribbles A's head a
byte every 100 ms, as a slowloris does, and prints how long B waited."""
import socket, sys, threading, time

ADDR = ("10.9.0.2", 9999)


def read_head(s):
    got = b""
    while b"\r\n\r\n" not in got:
        d = s.recv(65536)
        if not d:
            break
        got += d
    return got


def b_wait(result):
    t = time.monotonic()
    b = socket.create_connection(ADDR)
    b.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
    read_head(b)
    result.append((time.monotonic() - t) * 1000)
    b.close()


def round_trip(size, slow):
    a = socket.create_connection(ADDR)
    head = b"GET /index.html HTTP/1.1\r\n"
    while len(head) + 4 < size:  # header lines of at most 4000 bytes fill it to size
        head += b"X-Pad: " + b"p" * min(3991, size - len(head) - 13) + b"\r\n"
    head += b"\r\n"
    waited = []
    if slow:
        a.sendall(head[:20])
        t = threading.Thread(target=b_wait, args=(waited,))
        t.start()
        for byte in head[20:-4]:
            try:
                a.send(bytes([byte]))
            except OSError:
                break
            time.sleep(0.1)
            if waited:
                break
        t.join()
        a.close()
        return f"slowloris A; B waited {waited[0]:.0f} ms"
    a.sendall(head)
    t = threading.Thread(target=b_wait, args=(waited,))
    t.start()
    status = read_head(a).split(b"\r\n", 1)[0].decode()
    t.join()
    a.close()
    return f"head {size} bytes: A got '{status}'; B waited {waited[0]:.0f} ms"


if __name__ == "__main__":
    mode, sizes, rounds = sys.argv[1], [int(x) for x in sys.argv[2:]], 5
    for size in sizes:
        for _ in range(rounds):
            print(round_trip(size, mode == "slow"), flush=True)
            time.sleep(0.5)
