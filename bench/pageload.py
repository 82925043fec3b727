"""Page-load clients of bench/compare: the sample page and the files it references
fetched as a browser does (curl, 6 parallel connections), its load event in headless
Chromium (DevTools over a pipe), and Node's fetch one request after another."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time


def page_paths(page_html):
    """The page's URL path and every local file it references (href and src),
    CGI programs left out, in the order they first appear."""
    paths = ["/index.html"]
    for ref in re.findall(rb'(?:href|src)="(/[^"#?]*)"', page_html):
        p = ref.decode()
        if not p.startswith("/cgi/") and p not in paths:
            paths.append(p)
    return paths


def page_subresources(page_html):
    """The local files a browser loads with the page: its stylesheets (link) and
    images and scripts (src), each once."""
    found = re.findall(rb'<link[^>]*\shref="(/[^"#?]*)"', page_html)
    found += re.findall(rb'\ssrc="(/[^"#?]*)"', page_html)
    return sorted({p.decode() for p in found})


def curl_fetch_s(prefix, base_url, paths, timeout=30):
    """Seconds of wall time for one curl process to fetch every path over up to
    6 parallel connections, each started at once (`-Z --parallel-immediate`).
    The figure includes curl's own start, the same for every server. (seconds or
    None, curl's complaint)."""
    cmd = ["curl", "--no-progress-meter", "-f", "-Z", "--parallel-immediate", "--parallel-max", "6"]
    for p in paths:
        cmd += ["-o", "/dev/null", base_url + p]
    start = time.perf_counter()
    try:
        done = subprocess.run(prefix + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    took = time.perf_counter() - start
    if done.returncode != 0:
        return None, f"exit {done.returncode}: " + "; ".join(sorted(set(done.stderr.split("\n")) - {""}))
    return took, ""


CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync"]


class _Pipe:
    """Chrome DevTools protocol over --remote-debugging-pipe: JSON messages ended by
    a NUL byte, the browser reading on its descriptor 3 and writing on 4."""

    def __init__(self, to_browser, from_browser):
        self.w, self.r = to_browser, from_browser
        self.buf, self.next_id = b"", 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.w.write(json.dumps(msg).encode() + b"\0")
        return self.next_id

    def receive(self):
        while b"\0" not in self.buf:
            data = self.r.read(65536)
            if not data:
                raise EOFError("the browser closed its pipe")
            self.buf += data
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        want = self.send(method, params, session)
        while True:
            msg = self.receive()
            if msg.get("id") == want:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg["result"]


def chromium_load_ms(prefix, url, timeout=60):
    """One load of `url` in a fresh headless Chromium with a fresh profile:
    ((the navigation's loadEventStart, counted from its start, and the same less
    its requestStart, both in ms), the URL paths of the resources the page
    loaded), or (None, reason)."""
    profile = tempfile.mkdtemp(prefix="vant-chromium-")
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    def child_fds():
        a, b = os.dup(to_r), os.dup(from_w)
        os.dup2(a, 3)
        os.dup2(b, 4)

    flags = CHROMIUM_FLAGS + (["--no-sandbox"] if os.geteuid() == 0 else [])
    cmd = ["chromium"] + flags + [f"--user-data-dir={profile}", "--remote-debugging-pipe",
                                  "about:blank"]
    proc = subprocess.Popen(prefix + cmd, preexec_fn=child_fds, pass_fds=(3, 4),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(to_r)
    os.close(from_w)
    pipe = _Pipe(os.fdopen(to_w, "wb", buffering=0), os.fdopen(from_r, "rb", buffering=0))
    deadline = time.monotonic() + timeout
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        pipe.call("Page.enable", session=session)
        pipe.send("Page.navigate", {"url": url}, session)
        while time.monotonic() < deadline:
            msg = pipe.receive()
            if msg.get("method") == "Page.loadEventFired" and msg.get("sessionId") == session:
                break
        else:
            return None, "no load event"
        got = pipe.call("Runtime.evaluate", {
            "expression": "(() => { const n = performance.getEntriesByType('navigation')[0];"
                          " return JSON.stringify([n.loadEventStart, n.requestStart,"
                          " performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)]);"
                          " })()",
            "returnByValue": True}, session)
        load_ms, request_ms, resources = json.loads(got["result"]["value"])
        pipe.send("Browser.close")
        return (load_ms, load_ms - request_ms), resources
    except (EOFError, RuntimeError, KeyError, ValueError, OSError) as e:
        return None, str(e)
    finally:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
        pipe.w.close()
        pipe.r.close()
        shutil.rmtree(profile, ignore_errors=True)


# Node 20's fetch (undici), each request awaited with its body before the next.
NODE_FETCH = r"""
const [base, passes] = [process.argv[1], Number(process.argv[2])];
const paths = process.argv.slice(3);
const get = async (p) => {
  const r = await fetch(base + p);
  await r.arrayBuffer();
  if (r.status !== 200) throw new Error(p + ": " + r.status);
};
await get(paths[0]);
const start = performance.now();
let n = 0;
for (let i = 0; i < passes; i++) for (const p of paths) { await get(p); n++; }
console.log(((performance.now() - start) / n).toFixed(3));
"""


def node_fetch_ms(prefix, base_url, paths, passes=3, timeout=60):
    """ms per request of Node's fetch, one after another, over `passes` passes of
    the paths, after one fetch that loads the library; None on failure."""
    cmd = ["node", "--input-type=module", "-e", NODE_FETCH, base_url, str(passes)] + paths
    try:
        done = subprocess.run(prefix + cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    try:
        return float(done.stdout.strip())
    except ValueError:
        return None
