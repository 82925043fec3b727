#!/usr/bin/env python3
"""Keeps another client waiting on 127.0.0.1:9999 for SECONDS: one fresh
connection after another, each with one request read to its end. Prints how
many it was served when the time is up or it is ended (SIGTERM)."""
import signal, socket, sys, time

signal.signal(signal.SIGTERM, signal.default_int_handler)  # ends like an interrupt

end = time.monotonic() + float(sys.argv[1])
served = 0
try:
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", 9999))
            s.sendall(b"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
            s.close()
            served += 1
        except OSError:
            pass
except KeyboardInterrupt:
    pass
print(f"  waiting client: served {served} times (hand-overs)", flush=True)
