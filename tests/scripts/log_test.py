#!/usr/bin/env python3
"""scripts/log against the real server: the ring printed oldest first with its
two-line error entries whole; -f following while the ring turns, through a
burst at full speed, and saying so when entries went before it could read them.

Usage: log_test.py VANT_SERVER   (port 9999: run in a network namespace of its own)
"""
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
        return proc

    def followed(self, proc):
        time.sleep(1.0)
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
        time.sleep(0.3)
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

    def test_missing_directory(self):
        got = self.log(os.path.join(self.dir, "nowhere"))
        self.assertEqual(got.returncode, 1)
        self.assertIn(b"no directory", got.stderr)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
