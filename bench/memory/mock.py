#!/usr/bin/env python3
"""Slow upstream and local-model mock for bench/memory/run.sh, on 127.0.0.1:PORT.

POST /v1/chat/completions answers a fixed completion after UPSTREAM_DELAY seconds, so
that every request of a flood is in flight at once; POST /local/v1/chat/completions
answers a classification (ARCHITECTURE) after LOCAL_DELAY seconds. Bodies are read
whole and dropped."""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMPLETION = (b'{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o",'
              b'"choices":[{"index":0,"message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}]}')
CLASSIFICATION = (b'{"id":"local","object":"chat.completion","created":1700000000,"model":"local","choices":[{"index":0,'
                  b'"message":{"role":"assistant","content":"{\\"intent\\":\\"ARCHITECTURE\\",\\"confidence\\":0.95,'
                  b'\\"reasoning\\":\\"design\\"}"},"finish_reason":"stop"}]}')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream_delay = 2.0
    local_delay = 0.5

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer(b"{}")

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 1 << 20)))
        local = self.path.startswith("/local/")
        time.sleep(self.local_delay if local else self.upstream_delay)
        self.answer(CLASSIFICATION if local else COMPLETION)

    def answer(self, body):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    Handler.upstream_delay = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    Handler.local_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 512
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
