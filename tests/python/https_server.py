"""A small HTTPS file server for the download tests, run as its own process
(a synchronous download holds the interpreter lock of the test process).

    python https_server.py CERT KEY ROOT LOG PORT_FILE

Serves the files below ROOT, 404 for anything else, appends every requested
path to LOG and writes the bound port to PORT_FILE once it listens.
"""
import http.server
import ssl
import sys
from pathlib import Path

cert, key, root, log, port_file = sys.argv[1:6]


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
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
Path(port_file).write_text(str(server.server_address[1]))
server.serve_forever()
