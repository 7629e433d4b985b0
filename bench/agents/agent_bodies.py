#!/usr/bin/env python3
"""Writes agent-shaped streamed chat requests for the agents benchmark.

Each body is what a coding agent sends on a step of its turn: a long system prompt,
twenty tools (two without parameters), earlier tool calls with "content": null and
their results, stream with include_usage, all under one latest user message.

    agent_bodies.py DIR      (writes DIR/remote.json and DIR/local.json)
"""
import json
import sys

SYSTEM = ("You are a coding agent working in the user's repository. Use the tools to read, "
          "search and edit files; keep answers short. " * 60)


def tools():
    out = []
    for i in range(20):
        function = {"name": f"tool_{i}", "description": f"Tool number {i} of the agent."}
        if i % 10:
            function["parameters"] = {
                "type": "object",
                "properties": {"file_path": {"type": "string"}, "old_string": {"type": "string"},
                               "new_string": {"type": "string"}, "replace_all": {"type": "boolean"}},
                "required": ["file_path"]}
        out.append({"type": "function", "function": function})
    return out


def body(task):
    messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": task}]
    for i in range(3):
        call = f"call_{i}"
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": call, "type": "function",
             "function": {"name": "tool_1", "arguments": json.dumps({"file_path": f"src/f{i}.cpp"})}}]})
        messages.append({"role": "tool", "tool_call_id": call, "content": "int main() { return 0; }\n" * 20})
    return {"model": "gpt-4o", "messages": messages, "tools": tools(), "tool_choice": "auto",
            "stream": True, "stream_options": {"include_usage": True}}


directory = sys.argv[1]
with open(f"{directory}/remote.json", "w") as out:
    json.dump(body("Explain the module layout of this repository."), out)
with open(f"{directory}/local.json", "w") as out:
    json.dump(body("List the files in src."), out)
