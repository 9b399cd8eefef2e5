"""Busy UDP flows of one program, as a torrent client or a game launcher keeps them: <flows>
connected sockets to the server, each sending one datagram every <period> seconds (0.1 unless
told), spread evenly over the period, until its input ends. Prints "flowing <flows>" once every
socket has sent once. Answers are left unread: the flows' own traffic is what counts.
    capture_udp_flood.py <ip> <port> <flows> [<period>]
"""
import resource
import select
import socket
import sys
import time

ip, port, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
period = float(sys.argv[4]) if len(sys.argv) > 4 else 0.1
TICK = 0.01

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < flows + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, flows + 64), hard))

socks = []
for _ in range(flows):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.setblocking(False)
    s.connect((ip, port))
    socks.append(s)

per_tick = max(1, round(flows * TICK / period))
at = 0
announced = False
next_tick = time.monotonic()
while True:
    for s in socks[at:at + per_tick]:
        try:
            s.send(b"x")
        except OSError:
            pass  # a full buffer or an ICMP error: the flow goes on
    at += per_tick
    if at >= flows:
        at = 0
        if not announced:
            print("flowing", flows, flush=True)
            announced = True
    next_tick += TICK
    left = next_tick - time.monotonic()
    if select.select([sys.stdin], [], [], max(0.0, left))[0] and not sys.stdin.read(1):
        break
