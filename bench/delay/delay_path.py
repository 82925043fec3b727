#!/usr/bin/env python3
"""A network path with a fixed delay, for measurements: two network namespaces
joined by a TUN device each, whose packets a forwarder holds DELAY_MS before
passing them on (each way, so the round trip is twice that). Real TCP runs on
both ends: slow start, window and retransmission behave as on such a path.

Run as root inside a namespace of its own:
    unshare -n python3 bench/delay/delay_path.py 150 'SERVER COMMAND' 'CLIENT COMMAND'
The server command runs at 10.9.0.2, the client command at 10.9.0.1; the
script ends when the client command does and prints nothing of its own."""
import collections, ctypes, fcntl, os, select, signal, socket, struct, subprocess, sys, time

TUNSETIFF, IFF_TUN, IFF_NO_PI, CLONE_NEWNET = 0x400454CA, 0x0001, 0x1000, 0x40000000


def tun(name, addr):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", addr, "dev", name],
                ["ip", "link", "set", name, "up"]):
        subprocess.run(cmd, check=True)
    return fd


def forward(fd, peer, delay):
    """Packets from the TUN go to the peer at once; packets from the peer
    enter the TUN `delay` seconds after they were read."""
    held = collections.deque()
    while True:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else None
        ready, _, _ = select.select([fd, peer], [], [], timeout)
        if fd in ready:
            peer.send(os.read(fd, 65536))
        if peer in ready:
            packet = peer.recv(65536)
            if not packet:
                return
            held.append((time.monotonic() + delay, packet))
        while held and held[0][0] <= time.monotonic():
            os.write(fd, held.popleft()[1])


def side(name, addr, peer, delay, command):
    fd = tun(name, addr)
    proc = subprocess.Popen(command, shell=True, start_new_session=True)
    if os.fork() == 0:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: ends with its side
        forward(fd, peer, delay)
        os._exit(0)
    return proc


def main():
    delay, server_cmd, client_cmd = float(sys.argv[1]) / 1000, sys.argv[2], sys.argv[3]
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    child = os.fork()
    if child == 0:
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
            sys.exit("unshare failed")
        proc = side("tuns", "10.9.0.2/24", b, delay, server_cmd)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
        signal.sigwait([signal.SIGTERM])
        os.killpg(proc.pid, signal.SIGKILL)
        os._exit(0)
    time.sleep(0.5)  # the server side is up
    proc = side("tunc", "10.9.0.1/24", a, delay, client_cmd)
    status = proc.wait()
    os.kill(child, signal.SIGTERM)
    os.waitpid(child, 0)
    sys.exit(status)


if __name__ == "__main__":
    main()
