#!/usr/bin/env python3
"""What clients of the server's line get, on 127.0.0.1:9999 (Vant, run from
the repository root in a network namespace of its own; see bench/README.md,
"The line"). One workload per run:

  burst RUNS        40 raw connections at once, curl -Z --parallel-max 60 with
                    60 URLs, Node's 100 fetch calls in one Promise.all: how
                    many answered, the runs' median and slowest time, and the
                    handshakes the full listen queue turned away in each run
  pipeliners K      K keep-alive clients that each pipeline 1,600 GET / in one
                    write and read their answers at about 3 MB/s, then send the
                    next batch; 30 fresh GETs, one a second: answered, median, max
  download MODE     a 32 MiB download read at 4 MB/s while, every 2 s, an idle
                    connection is opened (MODE idle) or a fresh GET is made
                    (MODE fresh): whole or not, and the fresh GETs' times
  leavers SITE      20 clients that leave a program mid-answer, one after
                    another, for a program that keeps writing and for a silent
                    one (sleep 30): the programs still running 2 s after the
                    last has left, and the longest a zombie child of the server
                    lasted (SITE: the server's working directory; the two
                    programs are written into its cgi/)
  closers           40 clients that each ask for big.bin with Connection: close
                    and never read (their windows shut; each starts over after
                    3 s), beside a keep-alive client (http.client) asking for /
                    every second and a fresh GET / every second, for 20 s: the
                    fresh GETs answered and their slowest, the kept client's
                    requests answered and whether its connection was reset

The server must serve static_site/ with big.bin (32 MiB) in it.
"""
import os, socket, statistics, subprocess, sys, threading, time

URL = "http://127.0.0.1:9999/"


def get_once(path="/", timeout=60.0):
    """Seconds to the last byte of one GET on a fresh connection, or None."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", 9999), timeout=timeout)
        s.sendall(f"GET {path} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while True:
            more = s.recv(65536)
            if not more:
                break
            got += more
        s.close()
        return time.monotonic() - t0 if got.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def overflows():
    """The namespace's count of handshakes the full listen queue turned away
    (TcpExt ListenOverflows: each costs its client a resent SYN or request)."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(lines[1][lines[0].index("ListenOverflows")])


def burst(runs):
    raw, raw_times, raw_over = [], [], []
    for _ in range(runs):
        before, t0 = overflows(), time.monotonic()
        socks = [socket.create_connection(("127.0.0.1", 9999)) for _ in range(40)]
        for s in socks:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        ok = 0
        for s in socks:
            s.settimeout(60)
            ok += s.recv(65536).startswith(b"HTTP/1.1 200")
            s.close()
        raw.append(ok)
        raw_times.append(time.monotonic() - t0)
        raw_over.append(overflows() - before)
    print(f"40 raw connections: answered {raw}; time median {statistics.median(raw_times):.2f} s,"
          f" max {max(raw_times):.2f} s; queue overflows {raw_over}")
    for name, cmd, want in [
        ("curl -Z 60", ["curl", "-sS", "-Z", "--parallel-max", "60", "-w", "%{http_code}\n",
                        "-o", "/dev/null"] + [URL] * 60, 60),
        ("node 100 fetch", ["node", "-e",
                            "Promise.allSettled(Array.from({length: 100}, () => fetch('" + URL +
                            "').then(r => r.text()))).then(rs => console.log(rs.filter("
                            "r => r.status === 'fulfilled').length))"], 100)]:
        counts, times, over = [], [], []
        for _ in range(runs):
            before, t0 = overflows(), time.monotonic()
            try:
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
            except subprocess.TimeoutExpired as e:  # counted as what it had printed
                out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            times.append(time.monotonic() - t0)
            over.append(overflows() - before)
            counts.append(out.count("200") if name.startswith("curl") else int(out.strip() or 0))
        print(f"{name}: answered {counts} of {want}; time median {statistics.median(times):.2f} s,"
              f" max {max(times):.2f} s; queue overflows {over}")


def pipeliner(stop):
    batch = b"GET / HTTP/1.1\r\n\r\n" * 1600
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", 9999))
            s.settimeout(30)
            while not stop.is_set():
                s.sendall(batch)
                want = None
                got = 0
                while want is None or got < want:
                    more = s.recv(32768)
                    if not more:
                        raise ConnectionError
                    got += len(more)
                    if want is None and got >= 8192:
                        # the answers' total: 1,600 times the first answer's size
                        want = 1600 * first_answer_size
                    time.sleep(len(more) / 3e6)  # about 3 MB/s
        except (OSError, ConnectionError):
            stop.wait(0.1)


def fresh_gets(n, every):
    times = []
    for _ in range(n):
        t = get_once()
        times.append(t)
        time.sleep(max(0.0, every - (t or 0)))
    done = [t for t in times if t is not None]
    med = statistics.median(done) * 1000 if done else float("nan")
    mx = max(done) * 1000 if done else float("nan")
    return len(done), med, mx


def pipeliners(k):
    stop = threading.Event()
    threads = [threading.Thread(target=pipeliner, args=(stop,), daemon=True) for _ in range(k)]
    for t in threads:
        t.start()
    time.sleep(2)
    n, med, mx = fresh_gets(30, 1.0)
    stop.set()
    print(f"{k} pipelining clients: {n}/30 fresh GETs answered, median {med:.1f} ms, max {mx:.1f} ms")


def download(mode):
    stop = threading.Event()
    result = {}

    def reader():
        s = socket.create_connection(("127.0.0.1", 9999))
        s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
        head, body, t0 = b"", 0, time.monotonic()
        s.settimeout(30)
        try:
            while body < (32 << 20):
                more = s.recv(65536)
                if not more:
                    break
                if b"\r\n\r\n" not in head:
                    head += more
                    if b"\r\n\r\n" in head:
                        body = len(head.split(b"\r\n\r\n", 1)[1])
                else:
                    body += len(more)
                lag = body / 4e6 - (time.monotonic() - t0)  # about 4 MB/s
                if lag > 0:
                    time.sleep(lag)
        except OSError:
            pass
        result["bytes"] = body
        stop.set()

    t = threading.Thread(target=reader)
    t.start()
    idle, times = [], []
    while not stop.wait(2.0):
        if mode == "idle":
            idle.append(socket.create_connection(("127.0.0.1", 9999)))
        else:
            times.append(get_once())
    t.join()
    body = result["bytes"]
    print(f"download with a{'n idle connection' if mode == 'idle' else ' fresh GET'} every 2 s: "
          f"{'whole' if body == 32 << 20 else f'cut after {body} bytes'}", end="")
    if times:
        done = [x for x in times if x is not None]
        print(f"; fresh GETs {len(done)}/{len(times)} answered, max {max(done) * 1000:.0f} ms", end="")
    print()


LEAVERS = {
    "zeros": "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n"
             "while :; do /usr/bin/head -c 65536 /dev/zero; done\n",
    "silent": "#!/bin/sh\nexec /bin/sleep 30\n",
}


def in_site(site):
    """Pids of the processes working in site, the server's own included."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd") == site:
                found.append(int(pid))
        except OSError:
            pass
    return found


def zombie_children(server):
    zombies = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z" and int(fields[1]) == server:
            zombies.add(int(pid))
    return zombies


def leavers(site):
    site = os.path.realpath(site)
    servers = [p for p in in_site(site) if open(f"/proc/{p}/comm").read().strip() == "vant_server"]
    server = servers[0]
    for name, text in LEAVERS.items():
        with open(os.path.join(site, "cgi", name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(site, "cgi", name), 0o755)
    for name, taken in (("zeros", 4096), ("silent", 0)):
        seen, longest, stop = {}, [0.0], threading.Event()

        def watch():  # how long each zombie child of the server lasts, looked at every 10 ms
            while not stop.is_set():
                now = time.monotonic()
                for z in zombie_children(server):
                    seen.setdefault(z, now)
                    longest[0] = max(longest[0], now - seen[z])
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", 9999))
            s.sendall(f"GET /cgi/{name} HTTP/1.1\r\n\r\n".encode())
            got = 0
            s.settimeout(5)
            while got < taken:
                got += len(s.recv(taken - got))
            if not taken:
                time.sleep(0.1)  # its program runs, writing nothing
            s.close()
        left = time.monotonic()
        time.sleep(2)
        running = [p for p in in_site(site) if p != server]
        stop.set()
        watcher.join()
        print(f"20 clients leaving {name}: {len(running)} program processes left 2 s later; "
              f"longest zombie {longest[0] * 1000:.0f} ms ({len(seen)} seen); "
              f"looked {time.monotonic() - left:.1f} s after the last left")


def closer(stop):
    while not stop.is_set():
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a window soon shut
            s.connect(("127.0.0.1", 9999))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
            stop.wait(3.0)
            s.close()
        except OSError:
            stop.wait(0.1)


def keeper(stop, result):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", 9999, timeout=10)
    asked = ok = resets = 0
    while not stop.wait(1.0):
        asked += 1
        try:
            c.request("GET", "/")
            ok += c.getresponse().read() != b""
        except ConnectionResetError:
            resets += 1
            c.close()
        except (OSError, http.client.HTTPException):
            c.close()
    result.update(asked=asked, ok=ok, resets=resets)


def closers():
    stop = threading.Event()
    threads = [threading.Thread(target=closer, args=(stop,), daemon=True) for _ in range(40)]
    for t in threads:
        t.start()
    time.sleep(1)
    kept = {}
    k = threading.Thread(target=keeper, args=(stop, kept))
    k.start()
    n, med, mx = fresh_gets(20, 1.0)
    stop.set()
    k.join()
    print(f"40 closing clients that never read: {n}/20 fresh GETs answered, median {med:.1f} ms, "
          f"max {mx:.1f} ms; the kept client {kept['ok']}/{kept['asked']} answered, "
          f"{kept['resets']} resets")


first_answer_size = 0

if __name__ == "__main__":
    what = sys.argv[1]
    if what == "burst":
        burst(int(sys.argv[2]))
    elif what == "pipeliners":
        s = socket.create_connection(("127.0.0.1", 9999))
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        time.sleep(0.2)
        first_answer_size = len(s.recv(65536))
        s.close()
        pipeliners(int(sys.argv[2]))
    elif what == "leavers":
        leavers(sys.argv[2])
    elif what == "closers":
        closers()
    else:
        download(sys.argv[2])
