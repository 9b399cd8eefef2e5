#!/usr/bin/env python3
"""Loopback page server of the desktop gui test. Answers every GET with a small page and logs it
to the log file, one line each: "report <kind> <value>" for the page's reports, "GET <path>" for
anything else. Writes its port to the port file once it listens."""
import http.server
import os
import sys
import urllib.parse

port_file, log_file = sys.argv[1], sys.argv[2]


# A payment page tells the server what it can reach of the shell: it must have neither the bridge
# nor the page message handler.
PAGE = b"""<!doctype html><title>payment</title><body style="background:#c04000">payment
<script>
var h = window.webkit && window.webkit.messageHandlers;
new Image().src = '/probe?desktopAPI=' + typeof window.desktopAPI +
  '&handler=' + (h && h.quenlark ? 'present' : 'absent');
</script></body>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/report":
            q = urllib.parse.parse_qs(url.query)
            line = "report %s %s" % (q.get("kind", [""])[0], q.get("value", [""])[0])
        else:
            line = "GET " + self.path
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        body = PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
