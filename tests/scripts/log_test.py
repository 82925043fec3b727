#!/usr/bin/env python3
"""scripts/log against the real server: the ring printed oldest first with its
two-line error entries whole; -f following while the ring turns, through a
burst at full speed, and saying so when entries went before it could read them.
Also its follower driven by hand against a ring written by the test, which
turns between a batch of notifications being read and being handled.

Usage: log_test.py VANT_SERVER   (port 9999: run in a network namespace of its own)
"""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types
import unittest

SERVER = None
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "log")
FILES = 120

# One entry: an ACCESS line, or an ERROR line whose CR LF is followed by a tab
# and its second line.
ENTRY = re.compile(rb"\[[^]\n]*\] \[(ACCESS|ERROR)\] [^\r\n]*(\r\n\t[^\r\n]*)?\n")
URI = re.compile(rb"request: \[GET (/\S+) HTTP/1\.1\]|\./static_site(/\S+): No such file")


def ask(path):
    """One GET on its own connection; the answer's status line."""
    with socket.create_connection(("127.0.0.1", 9999), timeout=5) as s:
        s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path.encode())
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            more = s.recv(65536)
            if not more:
                return got.split(b"\r\n", 1)[0]
            got += more


def entries(text):
    """The URIs of the entries of text, in order; fails on bytes outside an entry."""
    uris, at = [], 0
    while at < len(text):
        m = ENTRY.match(text, at)
        if m is None:
            raise AssertionError("not an entry at byte %d: %r" % (at, text[at:at + 200]))
        u = URI.search(m.group(0))
        uris.append((u.group(1) or u.group(2)).decode())
        at = m.end()
    return uris


def load_script():
    """scripts/log as a module, to drive its follower step by step."""
    loader = importlib.machinery.SourceFileLoader("vant_log_script", SCRIPT)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Ring:
    """Writes entries the way the server does: appended to the current file
    until it reaches 8000 bytes, then the next file's name is removed and made
    afresh. Alternates ACCESS entries and two-line ERROR entries."""

    def __init__(self, directory):
        self.directory = directory
        self.number = 0
        self.sent = []

    def path(self, number):
        return os.path.join(self.directory, "run_ %d.log" % number)

    def write(self, count):
        for _ in range(count):
            n = len(self.sent)
            if n % 2 == 0:
                uri = "/p%05d" % n
                line = ("[2026-12-18 19:58:38 UTC] [ACCESS]  [client 4] request: [GET %s HTTP/1.1]"
                        " respond: [HTTP/1.1 200 OK] 9  [dispatch.cpp] [line:248]"
                        " [request2respond]\n" % uri)
            else:
                uri = "/missing%05d" % n
                line = ("[2026-12-18 19:58:38 UTC] [ERROR]  [client 4]\r\n\t[404 Not Found]"
                        "  ./static_site%s: No such file or directory  [respond.cpp]"
                        " [line:333] [file_status]\n" % uri)
            path = self.path(self.number)
            if os.path.exists(path) and os.path.getsize(path) >= 8000:
                self.number = (self.number + 1) % 3
                path = self.path(self.number)
                if os.path.exists(path):
                    os.unlink(path)
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)
            self.sent.append(uri)

    def held(self):
        """The URIs of the files' entries now, oldest file first."""
        files = [self.path((self.number + step) % 3) for step in (1, 2, 3)]
        return entries(b"".join(pathlib.Path(f).read_bytes() for f in files if os.path.exists(f)))


class FollowerCatchingUp(unittest.TestCase):
    """The follower driven by hand against a ring written here, so that the
    ring can turn at the worst moment: after a batch of notifications is read
    and before it is acted on."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vant-log-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.script = load_script()
        self.ring = Ring(self.dir)
        self.stdout = types.SimpleNamespace(buffer=io.BytesIO())

    def start(self):
        with contextlib.redirect_stdout(self.stdout):
            self.notify = self.script.watch(self.dir)
            self.addCleanup(os.close, self.notify)
            out = self.script.Stream()
            held, current = self.script.print_ring(self.dir, out)
            self.follower = self.script.Follower(self.dir, held, current, out, self.notify)

    def catch_up(self, events=None):
        with contextlib.redirect_stdout(self.stdout):
            if events is not None:
                self.assertTrue(self.follower.handle(events))
            while True:
                events = self.script.read_events(self.notify)
                if not events:
                    return
                self.assertTrue(self.follower.handle(events))

    def split(self):
        """The entries before and after the one loss line, and the line's count."""
        out = self.stdout.buffer.getvalue()
        notes = re.findall(rb"^scripts/log: about (\d+) entries lost[^\n]*\n", out, re.M)
        self.assertEqual(len(notes), 1, re.findall(rb"^scripts/log: .*$", out, re.M))
        before, after = re.split(rb"^scripts/log: [^\n]*\n", out, flags=re.M)
        return entries(before), entries(after), int(notes[0])

    def test_ring_turning_while_a_late_batch_is_handled(self):
        # Many turns pass unread; the batch that reports them is read, and the
        # ring turns once more before it is handled. What the follower held is
        # printed whole, the loss line comes next, then exactly what the ring
        # holds, in order: nothing twice, nothing from before the gap after it.
        self.ring.write(20)
        self.start()
        self.ring.write(500)
        events = self.script.read_events(self.notify)
        self.ring.write(60)
        in_ring = self.ring.held()
        self.catch_up(events)
        before, after, told = self.split()
        self.assertEqual(before, self.ring.sent[:len(before)])
        self.assertEqual(after, in_ring)
        self.assertGreater(len(before), 40)  # the whole first file
        missing = len(self.ring.sent) - len(before) - len(after)
        self.assertGreater(missing, 0)
        self.assertLess(abs(told - missing), missing / 3, (told, missing))
        # And it goes on from there without a second loss line.
        self.ring.write(100)
        self.catch_up()
        _, after, _ = self.split()
        self.assertEqual(after, self.ring.sent[-len(after):])

    def test_turns_short_of_a_ring_lose_nothing(self):
        # Behind by less than the ring: the names moved on, even the held
        # file's was made again, but each file was held open or could still be
        # opened, so nothing is lost.
        self.ring.write(20)
        self.start()
        self.ring.write(100)
        events = self.script.read_events(self.notify)
        self.ring.write(60)
        self.assertEqual(self.ring.number, 0)
        self.catch_up(events)
        out = self.stdout.buffer.getvalue()
        self.assertNotIn(b"scripts/log:", out)
        self.assertEqual(entries(out), self.ring.sent)


class LogScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vant-log-")
        for sub in ("static_site", "cgi", "LOG"):
            os.mkdir(os.path.join(self.dir, sub))
        for n in range(FILES):
            with open(os.path.join(self.dir, "static_site", "p%03d" % n), "w") as f:
                f.write("page %d\n" % n)
        self.out = open(os.path.join(self.dir, "server.out"), "w")
        self.server = subprocess.Popen([SERVER], cwd=self.dir, stdout=self.out,
                                       stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 9999), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        self.sent = []

    def tearDown(self):
        self.server.terminate()
        self.server.wait(timeout=10)
        self.out.close()
        shutil.rmtree(self.dir)

    def run_requests(self, count, pause=0.0):
        """Requests alternating between a served file and a missing one, each
        URI new, so every entry can be told apart: ACCESS and two-line ERROR."""
        for _ in range(count):
            n = len(self.sent)
            path = "/p%03d" % (n % FILES) if n % 2 == 0 else "/missing%05d" % n
            status = ask(path)
            self.assertEqual(status, b"HTTP/1.1 200 OK" if n % 2 == 0 else b"HTTP/1.1 404 Not Found")
            self.sent.append(path)
            if pause:
                time.sleep(pause)

    def log(self, *args, **kw):
        return subprocess.run([SCRIPT, *args], capture_output=True, **kw)

    def sizes(self):
        return [os.path.getsize(os.path.join(self.dir, "LOG", "run_ %d.log" % n))
                if os.path.exists(os.path.join(self.dir, "LOG", "run_ %d.log" % n)) else None
                for n in range(3)]

    def test_prints_the_ring_oldest_first(self):
        # Before the first turn: the one file. After several turns: the three
        # files from the oldest, which is a run of the latest entries.
        self.run_requests(5)
        got = self.log(cwd=self.dir)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(entries(got.stdout), self.sent)

        self.run_requests(400)
        self.assertTrue(all(self.sizes()), self.sizes())
        got = self.log(os.path.join(self.dir, "LOG"))
        self.assertEqual(got.returncode, 0, got.stderr)
        uris = entries(got.stdout)
        self.assertGreater(len(uris), 100)
        self.assertEqual(uris, self.sent[-len(uris):])
        self.assertEqual(got.stdout, b"".join(
            pathlib.Path(self.dir, "LOG", "run_ %d.log" % n).read_bytes()
            for n in self.ring_order()))

    def ring_order(self):
        mtimes = [os.stat(os.path.join(self.dir, "LOG", "run_ %d.log" % n)).st_mtime_ns
                  for n in range(3)]
        newest = mtimes.index(max(mtimes))
        return [(newest + 1) % 3, (newest + 2) % 3, newest]

    def test_follows_across_turns(self):
        # A follower started with entries in the ring prints those, then every
        # new entry once and whole while the ring turns several times.
        self.run_requests(20)
        # Its output goes to a file: a pipe left unread would stop it.
        with open(os.path.join(self.dir, "follow.out"), "wb") as sink:
            follower = subprocess.Popen([SCRIPT, "-f", "LOG"], cwd=self.dir, stdout=sink,
                                        stderr=subprocess.STDOUT)
            try:
                time.sleep(0.5)
                self.run_requests(500, pause=0.004)  # about six files' worth of entries
                time.sleep(1.0)
            finally:
                follower.terminate()
                follower.wait(timeout=10)
        with open(os.path.join(self.dir, "follow.out"), "rb") as f:
            out = f.read()
        self.assertEqual(entries(out), self.sent)
        self.assertIn(b"\r\n\t[404 Not Found]", out)

    def follower(self):
        """scripts/log -f on LOG/, its output going to a file (a pipe left
        unread would stop it); returns the process once it has printed the ring."""
        self.follow_out = os.path.join(self.dir, "follow.out")
        sink = open(self.follow_out, "wb")
        self.addCleanup(sink.close)
        proc = subprocess.Popen([SCRIPT, "-f", "LOG"], cwd=self.dir, stdout=sink,
                                stderr=subprocess.STDOUT)
        self.addCleanup(proc.wait, timeout=10)
        self.addCleanup(proc.kill)
        time.sleep(0.5)
        self.await_printed()
        return proc

    def await_printed(self, timeout=30):
        """Waits (bounded, wide for a loaded machine) until the follower has
        printed the newest missing file's entry sent so far (a burst's
        included): those URIs are never asked twice. Fails, naming it, when
        it has not by then."""
        unique = [p for p in self.sent if not p.startswith("/p")]
        if not unique:
            return
        want = (unique[-1] + ":").encode()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.follow_out, "rb") as f:
                if want in f.read():
                    return
            time.sleep(0.02)
        self.fail("the follower had not printed %s after %d s" % (unique[-1], timeout))

    def followed(self, proc):
        time.sleep(1.0)
        self.await_printed()
        proc.terminate()
        proc.wait(timeout=10)
        with open(self.follow_out, "rb") as f:
            return f.read()

    def test_follows_a_burst_whole(self):
        # 120 error entries as fast as the server answers: the ring turns
        # twice within a fraction of a second, and every entry is printed.
        self.run_requests(2)
        proc = self.follower()
        start = time.monotonic()
        for n in range(120):
            self.assertEqual(ask("/burst%05d" % n), b"HTTP/1.1 404 Not Found")
            self.sent.append("/burst%05d" % n)
        took = time.monotonic() - start
        out = self.followed(proc)
        self.assertLess(took, 1.0, "the burst was not fast enough to test anything")
        self.assertEqual(entries(out), self.sent)

    def test_says_what_was_lost(self):
        # A follower that stops while 500 entries (several turns) pass, then
        # goes on: what it had open it prints whole, then one line says about
        # how many entries went, then the ring's entries follow.
        self.run_requests(10)
        proc = self.follower()
        self.run_requests(10)
        self.await_printed()
        proc.send_signal(signal.SIGSTOP)
        try:
            self.run_requests(500)
        finally:
            proc.send_signal(signal.SIGCONT)
        self.run_requests(4)
        out = self.followed(proc)
        notes = re.findall(rb"^scripts/log: about (\d+) entries lost: (\d+) log file\(s\)[^\n]*\n",
                           out, re.M)
        self.assertEqual(len(notes), 1, re.findall(rb"^scripts/log: .*$", out, re.M))
        before, after = re.split(rb"^scripts/log: [^\n]*\n", out, flags=re.M)
        got_before, got_after = entries(before), entries(after)
        self.assertEqual(got_before, self.sent[:len(got_before)])
        self.assertEqual(got_after, self.sent[-len(got_after):])
        self.assertGreaterEqual(len(got_before), 20)
        missing = len(self.sent) - len(got_before) - len(got_after)
        self.assertGreater(missing, 0)
        # The count is an estimate from the files' size: within a third.
        told = int(notes[0][0])
        self.assertLess(abs(told - missing), missing / 3, (told, missing))

    def test_ends_when_the_directory_is_removed(self):
        # The ring files it holds open keep the directory's own removal from
        # being reported; the follower still sees it and ends.
        self.run_requests(4)
        proc = self.follower()
        shutil.rmtree(os.path.join(self.dir, "LOG"))
        self.assertEqual(proc.wait(timeout=10), 1)
        with open(self.follow_out, "rb") as f:
            self.assertIn(b"scripts/log: LOG was removed or moved", f.read())

    def test_missing_directory(self):
        got = self.log(os.path.join(self.dir, "nowhere"))
        self.assertEqual(got.returncode, 1)
        self.assertIn(b"no directory", got.stderr)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
