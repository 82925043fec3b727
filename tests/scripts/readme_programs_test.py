#!/usr/bin/env python3
"""The example programs of the README's "Add a page, add a program" section,
taken from the README itself, run behind the real server: each answers 200
with an exact Content-Length, for a GET with a query and for a POST (of 9
bytes and of 10 KB); a page added while the server runs is served at once,
and so is the file a symbolic link in the site points to, as the README shows.
The filedump example of the README, with the path scripts/run builds it at,
prints what the README shows. The fixes of the troubleshooting table, run as
written, mend what their rows show: a missing LOG/, a program without its run
bit, one with CR LF line ends; and a body over the limit and a directory get
the answers the table names.

Usage: readme_programs_test.py VANT_SERVER README FILEDUMP   (port 9999: in a namespace of its own)
Exits 77 (skipped) when no C compiler is there for the C example.
"""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time


BIG = b"text=" + b"0123456789abcdef" * 640
BIG = BIG[:10240]


def section(readme, title):
    text = open(readme, encoding="utf-8").read()
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def blocks(text):
    """The fenced code blocks of text by language: {"sh": "...", ...}."""
    return {m.group(1): m.group(2) for m in re.finditer(r"```(\w+)\n(.*?)```", text, re.S)}


def check_filedump(readme, filedump):
    """The README's `$ build/run/filedump ...` line and the output it shows."""
    text = section(readme, "filedump")
    m = re.search(r"\n    \$ (build/run/filedump[^\n]*)\n((?:    [^\n]*\n)+)", text)
    if m is None:
        raise AssertionError("no filedump example in the README")
    run = open(os.path.join(os.path.dirname(readme), "scripts", "run"), encoding="utf-8").read()
    if "exec build/run/vant_server" not in run or "--target vant_server filedump" not in run:
        raise AssertionError("scripts/run no longer builds filedump in build/run")
    command = m.group(1).replace("build/run/filedump", shlex.quote(filedump), 1)
    got = subprocess.run(["sh", "-c", command], capture_output=True, check=True).stdout.decode()
    shown = "".join(line[4:] + "\n" for line in m.group(2).splitlines())
    if got != shown:
        raise AssertionError("filedump example: %r, the README shows %r" % (got, shown))
    print("ok    the filedump example prints what the README shows")


def link_example(readme):
    """(target, name) of the README's `ln -s TARGET static_site/NAME` example."""
    m = re.search(r"`ln -s (/\S+) static_site/(\w+)`", section(readme, "Add a page, add a program"))
    if m is None:
        raise AssertionError("no symbolic link example in the README")
    return m.group(1), m.group(2)


def start(server, cwd, out):
    proc = subprocess.Popen([server], cwd=cwd, stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", 9999), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the server did not start")


def fix(text, command, tmp, name=None):
    """Runs the table's `command` (NAME taken as name) in tmp, once the table names it."""
    if "`%s`" % command not in text:
        raise AssertionError("the troubleshooting table lacks `%s`" % command)
    if name is not None:
        command = command.replace("NAME", name)
    subprocess.run(["sh", "-c", command], cwd=tmp, check=True)


def check_troubleshooting(server, readme):
    text = section(readme, "When something goes wrong")
    tmp = tempfile.mkdtemp(prefix="vant-trouble-")
    proc = None
    try:
        for sub in ("static_site/docs", "cgi"):
            os.makedirs(os.path.join(tmp, sub))
        for path, data in (("static_site/index.html", "home\n"), ("static_site/docs/index.html", "docs\n"),
                           ("cgi/norun", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n"),
                           ("cgi/crlf", "#!/bin/sh\r\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n")):
            with open(os.path.join(tmp, path), "w", newline="") as f:
                f.write(data)
        os.chmod(os.path.join(tmp, "cgi", "crlf"), 0o755)
        with open(os.path.join(tmp, "out.txt"), "wb") as out:
            proc = start(server, tmp, out)
        log = os.path.join(tmp, "LOG", "run_ 0.log")
        ask(b"GET / HTTP/1.1\r\n\r\n")
        if b"[ERROR]  open file failed!" not in open(out.name, "rb").read():
            raise AssertionError("no LOG/: standard output says nothing")
        fix(text, "mkdir LOG", tmp)
        ask(b"GET / HTTP/1.1\r\n\r\n")
        if b"request: [GET /index.html HTTP/1.1]" not in open(log, "rb").read():
            raise AssertionError("mkdir LOG: no log line")
        print("ok    mkdir LOG mends an empty log while the server runs")
        for name, command in (("norun", "chmod +x cgi/NAME"), ("crlf", "sed -i 's/\\r$//' cgi/NAME")):
            request = b"GET /cgi/%s HTTP/1.1\r\n\r\n" % name.encode()
            if not ask(request).startswith(b"HTTP/1.1 500 "):
                raise AssertionError("%s: no 500" % name)
            said = b"[ERROR]  Error execute CGI [./cgi/%s]." % name.encode()
            if said not in open(out.name, "rb").read():
                raise AssertionError("%s: standard output does not name it" % name)
            fix(text, command, tmp, name)
            if not ask(request).startswith(b"HTTP/1.1 200 OK\r\n"):
                raise AssertionError("%s: %s did not mend it" % (name, command))
            print("ok    %s mends the 500 of %s" % (command, name))
        body = b"a" * 29999
        got = ask(b"POST /cgi/norun HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        if got != b"HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n":
            raise AssertionError("body over the limit: %r" % got[:80])
        for uri, status in ((b"/docs/", b"404 Not Found"), (b"/docs", b"404 Not Found"),
                            (b"/docs/index.html", b"200 OK")):
            if not ask(b"GET %s HTTP/1.1\r\n\r\n" % uri).startswith(b"HTTP/1.1 " + status):
                raise AssertionError("%s: not %s" % (uri, status))
        print("ok    a body over 29,998 bytes gets the bare 400; /docs/ is 404, its index.html 200")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


def ask(request):
    with socket.create_connection(("127.0.0.1", 9999), timeout=10) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            more = s.recv(65536)
            if not more:
                return got
            got += more


def answer_of(wire):
    """(status line, headers, body), checking that Content-Length is exact."""
    head, _, body = wire.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = dict(line.split(b": ", 1) for line in lines[1:])
    if int(headers[b"Content-Length"]) != len(body):
        raise AssertionError("Content-Length %s for %d bytes: %r"
                             % (headers[b"Content-Length"], len(body), wire))
    return lines[0], headers, body


def main():
    server, readme = os.path.abspath(sys.argv[1]), sys.argv[2]
    check_filedump(readme, os.path.abspath(sys.argv[3]))
    check_troubleshooting(server, readme)
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        print("skipped: no C compiler for the C example")
        return 77
    code = blocks(section(readme, "Add a page, add a program"))
    tmp = tempfile.mkdtemp(prefix="vant-readme-")
    proc = None
    try:
        for sub in ("static_site", "cgi", "LOG"):
            os.mkdir(os.path.join(tmp, sub))
        for lang, name in (("sh", "hi-sh"), ("python", "hi-py")):
            path = os.path.join(tmp, "cgi", name)
            with open(path, "w") as f:
                f.write(code[lang])
            os.chmod(path, 0o755)
        with open(os.path.join(tmp, "hi.c"), "w") as f:
            f.write(code["c"])
        subprocess.run([compiler, "-O2", "-Wall", "-Werror", "-o", os.path.join(tmp, "cgi", "hi-c"),
                        os.path.join(tmp, "hi.c")], check=True)
        proc = subprocess.Popen([server], cwd=tmp, stdout=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", 9999), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)

        greeting = {"hi-sh": b"Hello from sh", "hi-py": b"Hello from Python", "hi-c": b"Hello from C"}
        for name, hello in greeting.items():
            for request, sent in (
                    (b"GET /cgi/%s?x=caf%%C3%%A9 HTTP/1.1\r\n\r\n" % name.encode(), b"x=caf%C3%A9"),
                    (b"POST /cgi/%s HTTP/1.1\r\nContent-Length: 9\r\n\r\nname=Ann+" % name.encode(),
                     b"name=Ann+"),
                    # A body of 10 KB, past any small buffer a program might keep.
                    (b"POST /cgi/%s HTTP/1.1\r\nContent-Length: 10240\r\n\r\n%s"
                     % (name.encode(), BIG), BIG)):
                status, _, body = answer_of(ask(request))
                if status != b"HTTP/1.1 200 OK" or body != hello + b", you sent: " + sent + b"\n":
                    raise AssertionError("%s: %r %r" % (name, status, body))
            print("ok    %s answers with an exact Content-Length" % name)

        with open(os.path.join(tmp, "static_site", "another.html"), "w") as f:
            f.write("<p>another</p>\n")
        _, _, body = answer_of(ask(b"GET /another.html HTTP/1.1\r\n\r\n"))
        if body != b"<p>another</p>\n":
            raise AssertionError("added page: %r" % body)
        print("ok    a page added while the server runs is served")

        target, name = link_example(readme)
        os.symlink(target, os.path.join(tmp, "static_site", name))
        _, _, body = answer_of(ask(b"GET /%s HTTP/1.1\r\n\r\n" % name.encode()))
        if body != open(target, "rb").read():
            raise AssertionError("linked %s: %r" % (target, body))
        listing = "`find static_site cgi -type l`"
        if listing not in section(readme, "Add a page, add a program"):
            raise AssertionError("the README no longer shows %s" % listing)
        found = subprocess.run(["sh", "-c", listing.strip("`")], cwd=tmp, capture_output=True,
                               text=True, check=True).stdout
        if found != "static_site/%s\n" % name:
            raise AssertionError("%s: %r" % (listing, found))
        print("ok    a symbolic link in the site serves the file it points to, and find lists it")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
