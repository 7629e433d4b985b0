#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one GET on each and
reads its answer, then holds them all idle. Prints "held N" when every connection
has had its answer, then waits for a line on stdin (or its end) and closes them.

    hold.py PORT COUNT [PATH]
"""
import selectors
import socket
import sys
import time

LIMIT_SECONDS = 120  # the whole set-up, however slow the machine


def answer_complete(data: bytes) -> bool:
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    head = data[:head_end].decode("latin-1").lower()
    for line in head.split("\r\n"):
        if line.startswith("content-length:"):
            return len(data) - head_end - 4 >= int(line.split(":", 1)[1])
    return True


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/health"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    sockets, received, pending = [], {}, 0
    deadline = time.monotonic() + LIMIT_SECONDS
    batch = 200  # connections in flight at once: stays below the listen backlog
    next_index = 0
    while (next_index < count or pending) and time.monotonic() < deadline:
        while next_index < count and pending < batch:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            received[s.fileno()] = b""
            sockets.append(s)
            pending += 1
            next_index += 1
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                print(f"hold.py: connection closed by the server", file=sys.stderr)
                return 1
            received[s.fileno()] += chunk
            if answer_complete(received[s.fileno()]):
                selector.unregister(s)
                received[s.fileno()] = b""
                pending -= 1
    if next_index < count or pending:
        print(f"hold.py: only {next_index - pending} of {count} answered in time", file=sys.stderr)
        return 1
    print(f"held {len(sockets)}", flush=True)
    sys.stdin.readline()
    for s in sockets:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
