#!/usr/bin/env python3
"""An upstream API mock that takes a fixed time per answer (default 800 ms), for the
agent-session benchmark. POST /v1/chat/completions answers an event stream when the
request says "stream": true, a whole completion otherwise. 127.0.0.1 only.

    slow_upstream.py PORT [DELAY_SECONDS]
"""
import http.server
import json
import sys
import threading
import time

DELAY = float(sys.argv[2]) if len(sys.argv) > 2 else 0.8
calls = 0
lock = threading.Lock()


def completion(model):
    return {"id": "chatcmpl-slow", "object": "chat.completion", "created": 1700000000, "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "Done: " + "x" * 400},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 120, "completion_tokens": 60, "total_tokens": 180}}


def events(model):
    head = {"id": "chatcmpl-slow", "object": "chat.completion.chunk", "created": 1700000000, "model": model}
    pieces = [dict(head, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}])]
    for word in ["Reading", " the", " file", " and", " fixing", " it."]:
        pieces.append(dict(head, choices=[{"index": 0, "delta": {"content": word}, "finish_reason": None}]))
    pieces.append(dict(head, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
    pieces.append(dict(head, choices=[], usage={"prompt_tokens": 120, "completion_tokens": 6, "total_tokens": 126}))
    text = "".join("data: " + json.dumps(p, separators=(",", ":")) + "\n\n" for p in pieces)
    return text + "data: [DONE]\n\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = str(calls).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        global calls
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        with lock:
            calls += 1
        time.sleep(DELAY)
        model = request.get("model", "m")
        if request.get("stream"):
            body, kind = events(model).encode(), "text/event-stream"
        else:
            body, kind = json.dumps(completion(model)).encode(), "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
