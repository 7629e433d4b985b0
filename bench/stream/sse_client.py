#!/usr/bin/env python3
"""Measuring client of the streaming benchmark.

Sends STREAMS streaming chat requests one after another, each on a new connection,
and records when each SSE event arrives. Prints one line of JSON: the time from
sending the request to the first event (ms, each stream), the gaps between
consecutive events (ms), and how many events arrived in the same read as an
earlier one (coalesced). Every wait is bounded (10 s per read).

    sse_client.py PORT STREAMS [EVENTS] [BODY_FILE]

BODY_FILE, when given, holds the request body to send instead of the built-in one.
"""
import json
import socket
import sys
import time

PORT = int(sys.argv[1])
STREAMS = int(sys.argv[2])
EVENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 64
BODY = (b'{"model":"gpt-4o","stream":true,"messages":[{"role":"user",'
        b'"content":"Explain the module layout."}]}')
if len(sys.argv) > 4:
    with open(sys.argv[4], "rb") as body_file:
        BODY = body_file.read()
REQUEST = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
           b"content-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(BODY), BODY))


def one_stream():
    """Arrival times of the EVENTS paced events and the coalesced count."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sent = time.perf_counter()
        sock.sendall(REQUEST)
        arrivals, coalesced, tail = [], 0, b""
        while len(arrivals) < EVENTS:
            data = sock.recv(65536)
            now = time.perf_counter()
            if not data:
                raise RuntimeError("connection closed after %d events" % len(arrivals))
            text = tail + data
            count = text.count(b"\n\n")
            # Events are "data: ...\n\n"; the [DONE] marker is not a paced event.
            count -= text.count(b"[DONE]")
            tail = text[-1:]
            if count > 1:
                coalesced += count - 1
            arrivals.extend([now] * max(count, 0))
        return sent, arrivals[:EVENTS], coalesced


first, gaps, coalesced = [], [], 0
for _ in range(STREAMS):
    sent, arrivals, merged = one_stream()
    first.append((arrivals[0] - sent) * 1000)
    gaps.extend((b - a) * 1000 for a, b in zip(arrivals, arrivals[1:]))
    coalesced += merged
print(json.dumps({"first_ms": first, "gaps_ms": gaps, "coalesced": coalesced,
                  "events": STREAMS * EVENTS}))
