"""Sends agent turns to a proxy and prints one JSON line per turn: its wall time and how
many classifications the local model was asked for during it.

Each turn is STEPS requests on one keep-alive connection, shaped as an agent sends them
(tools declared, one without parameters; the task as the latest user message; per earlier
step an assistant message with "content": null and a tool call, then the tool's result).
Every turn has a task of its own, so a kept classification never crosses turns.

    python3 turn_client.py PROXY_PORT MOCKS_PORT TURNS STEPS LABEL
"""
import http.client
import json
import socket
import sys
import time

proxy_port, mocks_port, turns, steps, label = (int(sys.argv[1]), int(sys.argv[2]),
                                               int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
TOOLS = [
    {"type": "function", "function": {"name": "read", "description": "Read a file", "parameters": {
        "type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
    {"type": "function", "function": {"name": "list_dir", "description": "List the directory"}},
]


def calls():
    conn = http.client.HTTPConnection("127.0.0.1", mocks_port, timeout=10)
    conn.request("GET", "/calls")
    count = int(conn.getresponse().read())
    conn.close()
    return count


def step_body(task, step):
    messages = [{"role": "system", "content": "You are a coding agent."},
                {"role": "user", "content": task}]
    for i in range(step):
        messages.append({"role": "assistant", "content": None, "tool_calls": [{
            "id": f"call_{i}", "type": "function",
            "function": {"name": "read", "arguments": "{\"path\":\"src/main.cpp\"}"}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}",
                         "content": f"// line {i}\n" + "int value = compute();\n" * 40})
    return json.dumps({"model": "gpt-test", "messages": messages, "tools": TOOLS,
                       "tool_choice": "auto"})


for turn in range(turns):
    task = f"[{label} {time.time_ns()} {turn}] Why does test_parser fail with a null pointer?"
    bodies = [step_body(task, step) for step in range(steps)]
    before = calls()
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # head and body are two writes
    started = time.perf_counter()
    for body in bodies:
        conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        if response.status != 200:
            sys.exit(f"status {response.status}")
    wall_ms = (time.perf_counter() - started) * 1000
    conn.close()
    print(json.dumps({"wall_ms": wall_ms, "calls": calls() - before}))
