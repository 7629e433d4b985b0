"""The upstream API and a local model for the agent-turn benchmark, on one port.

POST /llm/v1/chat/completions  a local model that takes DELAY_MS (150) per classification
POST /up/v1/chat/completions   the upstream API, answering at once
GET  /calls                    how many classifications were asked so far

    python3 mocks.py PORT
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DELAY = int(os.environ.get("DELAY_MS", "150")) / 1000
CLASSIFICATION = json.dumps({
    "id": "l-1", "object": "chat.completion", "created": 1, "model": "local",
    "choices": [{"index": 0, "finish_reason": "stop", "message": {
        "role": "assistant",
        "content": json.dumps({"intent": "DEBUG", "confidence": 0.9, "reasoning": "a failing test"})}}],
    "usage": {"prompt_tokens": 300, "completion_tokens": 20, "total_tokens": 320},
}).encode()
COMPLETION = json.dumps({
    "id": "up-1", "object": "chat.completion", "created": 1, "model": "gpt-test",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
        "role": "assistant", "content": None, "tool_calls": [{
            "id": "call_1", "type": "function",
            "function": {"name": "read", "arguments": "{\"path\":\"src/main.cpp\"}"}}]}}],
    "usage": {"prompt_tokens": 900, "completion_tokens": 12, "total_tokens": 912},
}).encode()

calls = 0
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # head and body are two writes

    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            self.answer(str(calls).encode())

    def do_POST(self):
        global calls
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/llm/"):
            with lock:
                calls += 1
            time.sleep(DELAY)
            self.answer(CLASSIFICATION)
        else:
            self.answer(COMPLETION)


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
