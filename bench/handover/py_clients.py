#!/usr/bin/env python3
"""N requests one after another on a kept-alive connection, while pressure.py
keeps another client waiting: how many fail in the application. `client`
names the library: httpclient (http.client, no retry) or requests (a
Session; urllib3 as the Session sets it up)."""
import http.client, sys

kind, n = sys.argv[1], int(sys.argv[2])
failed = reconnects = 0
if kind == "httpclient":
    conn = http.client.HTTPConnection("127.0.0.1", 9999)
    for _ in range(n):
        try:
            conn.request("GET", "/index.html")
            r = conn.getresponse()
            r.read()
            if r.will_close:
                conn.close()
        except (http.client.HTTPException, OSError):
            failed += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", 9999)
else:
    import requests
    s = requests.Session()
    for _ in range(n):
        try:
            s.get("http://127.0.0.1:9999/index.html").content
        except requests.RequestException:
            failed += 1
print(f"{kind}: {failed} of {n} requests failed", flush=True)
