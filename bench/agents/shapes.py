#!/usr/bin/env python3
"""What the keyword classifier picks, and where each request goes, on agent-shaped
traffic: starts quorvane (streams routed by the keyword classifier, fixed local answers,
an upstream nobody listens on), sends each shape below as an agent sends it (streamed,
tools declared) and reads the route from the proxy's log.

    shapes.py [path/to/quorvane] [routing YAML file]

The routing file, when given, replaces the routing section (e.g. the shipped lists).
Prints a Markdown table: shape, intent, route. Listens on 127.0.0.1 only; every wait
is bounded.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/release/quorvane"
ROUTING = open(sys.argv[2]).read() if len(sys.argv) > 2 else ""

ENVIRONMENT = ("\n<environment_details>\n# Current Working Directory (/home/u/app) Files\n"
               "CMakeLists.txt\nREADME.md\nbuild/\nscripts/run_tests.sh\nsrc/\ntests/\n"
               "# Current Mode\ncode\n</environment_details>")
REMINDER = ("\n<system-reminder>Keep the todo list current. Before you finish, build the project "
            "and make sure the tests pass.</system-reminder>")

# (shape, latest user message). Agents re-send the same latest user message with every
# tool result of a turn, so one row stands for every step of that turn.
SHAPES = [
    ("plain task: add a feature", "Add a --verbose flag to the command line parser."),
    ("plain task: fix a failing test", "Fix the failing test in tests/parser_test.cpp."),
    ("plain task: explain code", "Explain how the request router works."),
    ("plain task: refactor", "Refactor the config loader into smaller functions."),
    ("plain task: debug an error", "I get a segmentation fault when I pass an empty file. Why?"),
    ("task + environment listing", "<task>Add a --verbose flag to the command line parser.</task>" + ENVIRONMENT),
    ("task + system reminder", "Add a --verbose flag to the command line parser." + REMINDER),
    ("task in a context template", "Context:\n- repository: app\n- build: cmake\n- test: ctest\n\n"
                                   "Task: rename the Config class to Settings."),
    ("title side request", "Generate a short title for this conversation. The user said: "
                           "Add a --verbose flag to the command line parser."),
    ("next-speaker side check", "Analyze *only* the content and structure of your immediately preceding "
                                "response. Decide who should speak next: the user or the model. "
                                "Respond in JSON."),
    ("human: short shell question", "list the files in src"),
    ("human: run a command", "run ls -la in the build folder"),
    ("human: meta question", "What are your capabilities?"),
]

TOOLS = [{"type": "function", "function": {"name": "bash", "description": "Run a command",
                                           "parameters": {"type": "object",
                                                          "properties": {"command": {"type": "string"}}}}},
         {"type": "function", "function": {"name": "todo_read", "description": "Read the todo list"}}]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, body):
    data = json.dumps(body).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
               b"connection: close\r\ncontent-length: %d\r\n\r\n%s" % (len(data), data))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        while sock.recv(65536):
            pass


def main():
    with tempfile.TemporaryDirectory() as work:
        port, dead = free_port(), free_port()
        config = (f'server:\n  bind: "127.0.0.1:{port}"\n  upstream-url: "http://127.0.0.1:{dead}/v1"\n'
                  f'llm:\n  endpoint: "http://127.0.0.1:{dead}/v1/chat/completions"\n'
                  f'logging:\n  level: "info"\ncompatibility:\n  mode: openai\n')
        config += ROUTING if ROUTING else "routing:\n  local-only-intents: [SHELL, META]\n" \
                                          "  remote-only-intents: [ARCHITECTURE, EXPLORATION]\n"
        if "route-streams" not in config:
            config += "  route-streams: true\n"
        config += "  local-answers: fixed\n  stream-classifier: keywords\n"
        path = os.path.join(work, "q.yaml")
        with open(path, "w") as out:
            out.write(config)
        log = open(os.path.join(work, "q.log"), "w+")
        proxy = subprocess.Popen([BINARY, "--config", path], stdout=log, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, NO_COLOR="1"))
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            for _, text in SHAPES:
                post(port, {"model": "gpt-4o", "stream": True, "stream_options": {"include_usage": True},
                            "tools": TOOLS, "messages": [{"role": "system", "content": "You are an agent."},
                                                         {"role": "user", "content": text}]})
            time.sleep(0.3)
        finally:
            proxy.terminate()
            proxy.wait(timeout=10)
        log.seek(0)
        routes = re.findall(r"Intent: (\w+), Route: (\w+)", log.read())
    print("| shape | intent | route |\n|---|---|---|")
    for (shape, _), (intent, route) in zip(SHAPES, routes):
        print(f"| {shape} | {intent} | {route} |")
    local = sum(1 for _, route in routes if route == "local_only")
    print(f"\n{local} of {len(routes)} shapes answered locally")


main()
