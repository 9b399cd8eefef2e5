"""A release origin for the update test: serves a folder over HTTPS on a free loopback port.

Usage: release_server.py CERT KEY FOLDER PORT_FILE
Writes the port to PORT_FILE once it accepts connections, and prints one line per request
("GET <path> <status>") on standard output. While FOLDER/.hold exists, requests wait.
"""
import functools
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        while os.path.exists(os.path.join(self.directory, ".hold")):
            time.sleep(0.05)
        super().do_GET()

    def log_message(self, fmt, *args):
        pass

    def log_request(self, code="-", size="-"):
        print(f"{self.command} {self.path} {code}", flush=True)


def main():
    cert, key, folder, port_file = sys.argv[1:]
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".new"
    with open(tmp, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
