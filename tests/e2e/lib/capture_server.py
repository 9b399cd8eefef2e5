"""The server on the internet side of the capture test and bench.

HTTP on port 80: "/hold" keeps an open connection sending until the client goes, "/big" sends the
given number of bytes, anything else answers with the client's address. UDP on the given port
answers each datagram with its sender's address.
    capture_server.py <ip> <udp port> [bytes of /big]
"""
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ip, udp_port = sys.argv[1], int(sys.argv[2])
big = int(sys.argv[3]) if len(sys.argv) > 3 else 0
# The download comes from memory through sendfile, so the server is never what limits it.
blob = os.memfd_create("big")
chunk = bytes(range(256)) * 4096
for _ in range(big // len(chunk)):
    os.write(blob, chunk)


class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/hold":
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"tick\n")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(big))
            self.end_headers()
            self.wfile.flush()
            sent = 0
            try:
                while sent < big:
                    n = os.sendfile(self.connection.fileno(), blob, sent, big - sent)
                    if n == 0:
                        break
                    sent += n
            except OSError:
                pass
            return
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    # Connections one after the other, as fast as they come, never wait for the backlog.
    request_queue_size = 128


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, udp_port))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)


threading.Thread(target=udp, daemon=True).start()
Server((ip, 80), Peer).serve_forever()
