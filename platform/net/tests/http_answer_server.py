#!/usr/bin/env python3
# A server the client's authors did not write: Python's http.server, answering POSTs for the interop
# tests. It listens on 127.0.0.1 on a free port, prints the port on a line of its own, and serves until
# its standard input closes. Each answer's body tells what Python's own parser made of the request
# ("method", "path", "content-type", "content-length", "body" as hex), one "name: value" line each.
# The path picks the answer:
#   /status/<code>   that status, body framed by Content-Length
#   /chunked         200, body sent in chunked transfer coding, three chunks
#   /close           200 as an HTTP/1.0 server answers: no length, the body ends with the connection
import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        echo = (
            f"method: {self.command}\n"
            f"path: {self.path}\n"
            f"content-type: {self.headers.get('Content-Type', '')}\n"
            f"content-length: {self.headers.get('Content-Length', '')}\n"
            f"body: {body.hex()}\n"
        ).encode()
        if self.path.startswith("/status/"):
            self.send_response(int(self.path[len("/status/"):]))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(echo)))
            self.end_headers()
            self.wfile.write(echo)
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            third = len(echo) // 3
            for piece in (echo[:third], echo[third:2 * third], echo[2 * third:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/close":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.end_headers()
            self.wfile.write(echo)
            self.close_connection = True
        else:
            self.send_error(404)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
