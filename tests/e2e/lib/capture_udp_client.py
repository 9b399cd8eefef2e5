"""A UDP client of the capture test that keeps one socket to the server for its whole life, so that
all it sends is one flow. Each line of its input is a burst, "<sends> <bytes> <segment> <want>
<wait>": <sends> sends of <bytes> each, a send split by the kernel into datagrams of <segment>
bytes where that is not 0; then it waits until <want> answers came or <wait> seconds passed, and
prints the answers (the addresses the server saw) on one line, "-" for none.
    capture_udp_client.py <ip> <port>
"""
import select
import socket
import struct
import sys
import time

UDP_SEGMENT = 103

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)


def take(got, want, until):
    while len(got) < want:
        left = until - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return
        try:
            got.append(s.recv(2048).decode())
        except ConnectionRefusedError:
            got.append("refused")


for line in sys.stdin:
    sends, size, segment, want, wait = line.split()
    data = b"x" * int(size)
    got = []
    for _ in range(int(sends)):
        if int(segment):
            s.sendmsg([data], [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("H", int(segment)))])
        else:
            s.send(data)
        # Paced, as a flow that goes on rather than one burst.
        take(got, int(want), time.monotonic() + 0.02)
    take(got, int(want), time.monotonic() + float(wait))
    print(" ".join(got) or "-", flush=True)
