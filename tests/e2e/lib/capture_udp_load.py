"""A program's UDP load, as the capture test and bench need it: <sockets> connected sockets to
the server (which answers each datagram with the address it saw), each sending one small
datagram per round, <rounds> rounds a second spread evenly, for <seconds>; answers are read
throughout and for a second after. Prints
    sent <n> rate <datagrams a second> answers <n> from <address> <n> [from <address> <n>...]
With --socks <ip:port> every socket sends through its own UDP association of that SOCKS5 server,
as a program configured with the proxy does. With --warm every socket first sends one datagram and
waits up to 5 s for its answer, so that the load runs on flows under way; those are not counted.
    capture_udp_load.py [--socks <ip:port>] [--warm] <ip> <port> <sockets> <rounds> <seconds>
"""
import collections
import ipaddress
import resource
import select
import socket
import struct
import sys
import time

args = sys.argv[1:]
socks_at = None
warm = False
while args[0].startswith("--"):
    if args[0] == "--socks":
        host, port = args[1].rsplit(":", 1)
        socks_at = (host, int(port))
        args = args[2:]
    elif args[0] == "--warm":
        warm = True
        args = args[1:]
    else:
        sys.exit(f"no option {args[0]}")
ip, port, count, rounds, seconds = args[0], int(args[1]), int(args[2]), float(args[3]), float(args[4])

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < 2 * count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 2 * count + 64), hard))


def associate():
    """A UDP association: its control connection (kept open) and the relay's address."""
    ctl = socket.create_connection(socks_at, timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    if ctl.recv(2) != b"\x05\x00":
        sys.exit("the SOCKS server refused the method")
    ctl.sendall(b"\x05\x03\x00\x01" + bytes(6))
    head = ctl.recv(4)
    if len(head) < 4 or head[1] != 0 or head[3] != 1:
        sys.exit(f"the SOCKS server refused the association: {head!r}")
    addr = ctl.recv(6)
    return ctl, (str(ipaddress.IPv4Address(addr[:4])), struct.unpack("!H", addr[4:])[0])


payload = b"x"
controls = []
socks = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    if socks_at:
        ctl, relay = associate()
        controls.append(ctl)
        s.connect(relay)
    else:
        s.connect((ip, port))
    socks.append(s)
if socks_at:
    payload = b"\x00\x00\x00\x01" + socket.inet_aton(ip) + struct.pack("!H", port) + b"x"

poll = select.epoll()
for s in socks:
    poll.register(s.fileno(), select.EPOLLIN)
by_fd = {s.fileno(): s for s in socks}
answers = collections.Counter()


def read_answers(wait):
    for fd, _ in poll.poll(wait):
        s = by_fd[fd]
        while True:
            try:
                got = s.recv(2048)
            except (BlockingIOError, ConnectionRefusedError):
                break
            if socks_at:
                got = got[10:]  # the association's header
            answers[got.decode(errors="replace")] += 1


if warm:
    waiting = set(by_fd)
    for s in socks:
        s.send(payload)
    until = time.monotonic() + 5
    while waiting and time.monotonic() < until:
        for fd, _ in poll.poll(until - time.monotonic()):
            try:
                while by_fd[fd].recv(2048):
                    waiting.discard(fd)
            except (BlockingIOError, ConnectionRefusedError):
                pass

sent = 0
tick = 1.0 / rounds
start = time.monotonic()
end = start + seconds
next_round = start
while True:
    now = time.monotonic()
    if now >= end:
        break
    if now >= next_round:
        for s in socks:
            try:
                s.send(payload)
                sent += 1
            except OSError:
                pass  # a full buffer: UDP's to bear
        next_round += tick
    read_answers(max(0.0, min(next_round, end) - time.monotonic()))
took = time.monotonic() - start
drain = time.monotonic() + 1
while time.monotonic() < drain:
    read_answers(drain - time.monotonic())
print("sent", sent, "rate", round(sent / took), "answers", sum(answers.values()),
      *[f"from {a} {n}" for a, n in answers.most_common()], flush=True)
