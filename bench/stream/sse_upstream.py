#!/usr/bin/env python3
"""Paced SSE upstream for the streaming benchmark.

Answers every POST with a chunked text/event-stream of EVENTS events: the first at
once with the head, then one every GAP_MS milliseconds, each in its own write.
Keep-alive; listens on 127.0.0.1 only.

    sse_upstream.py PORT [EVENTS] [GAP_MS]
"""
import asyncio
import socket
import sys

PORT = int(sys.argv[1])
EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 64
GAP = (int(sys.argv[3]) if len(sys.argv) > 3 else 20) / 1000.0
HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
        b"cache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n")


def chunk(payload: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(payload), payload)


def event(index: int) -> bytes:
    return chunk(b'data: {"choices":[{"index":0,"delta":{"content":"token %d"}}]}\n\n' % index)


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if length:
                await reader.readexactly(length)
            loop = asyncio.get_running_loop()
            start = loop.time()
            writer.write(HEAD + event(0))
            await writer.drain()
            for index in range(1, EVENTS):
                # Paced from the start, so a late wake-up does not shift every later event.
                await asyncio.sleep(max(0.0, start + index * GAP - loop.time()))
                writer.write(event(index))
                await writer.drain()
            writer.write(chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main() -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", PORT)
    async with server:
        await server.serve_forever()


asyncio.run(main())
