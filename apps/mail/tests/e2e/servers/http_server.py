#!/usr/bin/python3
"""Loopback HTTP(S) server for tests: OAuth token endpoints, autoconfig documents, the ISP database
and DNS-over-HTTPS answers.

Routes come from a JSON file that is read again for every request, so a test can change the answers
while the server runs:
  {"/token": {"status": 200, "body": "...", "content_type": "application/json", "delay": 0.0,
              "headers": {"Location": "..."}}}
("body_base64" instead of "body" answers binary content.)
A key may carry a query ("/resolve?name=example.com&type=MX") to match that exact query; otherwise the
path alone matches. Unknown paths answer 404. Each request is appended to the log file as one JSON
line: {"method", "target", "headers", "body"}.

The server binds 127.0.0.1 on a free port and writes the port to --port-file when it is ready.
"""
import argparse
import base64
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--routes", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with log_lock, open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "target": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(args.routes, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not found", "content_type": "text/plain"}
        time.sleep(route.get("delay", 0))
        if "body_base64" in route:
            payload = base64.b64decode(route["body_base64"])
        else:
            payload = route.get("body", "").encode("utf-8")
        try:
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", route.get("content_type", "text/plain"))
            self.send_header("Content-Length", str(len(payload)))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
server.serve_forever()
