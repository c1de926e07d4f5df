"""A small HTTPS file server for the download tests, run as its own process
(a synchronous download holds the interpreter lock of the test process).

    python https_server.py CERT KEY ROOT LOG PORT_FILE

Serves the files below ROOT, 404 for anything else, appends every requested
path to LOG and writes the bound port to PORT_FILE once it listens. A file
below a directory named paced-BYTESxMILLISECONDS is sent BYTES at a time with
that pause between the pieces (its full length announced at once), as a slow
or hostile server would. The server stops by itself when the process that
started it is gone, or after an hour.
"""
import http.server
import os
import re
import ssl
import sys
import threading
import time
from pathlib import Path

cert, key, root, log, port_file = sys.argv[1:6]
PACED = re.compile(r"/paced-(\d+)x(\d+)/")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        target = Path(root) / self.path.lstrip("/")
        if target.is_file():
            body, status = target.read_bytes(), 200
        else:
            body, status = b"not found", 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        paced = PACED.search(self.path) if status == 200 else None
        if paced is None:
            self.wfile.write(body)
            return
        piece, pause = int(paced[1]), int(paced[2]) / 1000
        try:
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(pause)
        except (ConnectionError, ssl.SSLError):
            pass  # the client gave up

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def stop_when_orphaned(parent=os.getppid(), deadline=time.monotonic() + 3600):
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=stop_when_orphaned, daemon=True).start()
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
Path(port_file).write_text(str(server.server_address[1]))
server.serve_forever()
