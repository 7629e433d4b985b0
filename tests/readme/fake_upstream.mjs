// A stand-in for the remote OpenAI-compatible API while scripts/check-readme runs the
// README's commands: POST .../chat/completions answers a fixed completion, whole or as an
// event stream ("stream": true). Listens on 127.0.0.1 on a free port and prints the port.
import http from "node:http";

const completion = (model) => ({
  id: "chatcmpl-readme",
  object: "chat.completion",
  created: 1700000000,
  model,
  choices: [{ index: 0, message: { role: "assistant", content: "A proxy passes requests on." },
              finish_reason: "stop" }],
  usage: { prompt_tokens: 12, completion_tokens: 6, total_tokens: 18 },
});

const chunk = (model, delta, finish) => ({
  id: "chatcmpl-readme",
  object: "chat.completion.chunk",
  created: 1700000000,
  model,
  choices: [{ index: 0, delta, finish_reason: finish }],
});

const server = http.createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (piece) => { body += piece; });
  req.on("end", () => {
    if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
      res.writeHead(404).end();
      return;
    }
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      res.writeHead(400, { "content-type": "application/json" }).end('{"error":"bad json"}');
      return;
    }
    const model = String(request.model ?? "");
    if (request.stream === true) {
      res.writeHead(200, { "content-type": "text/event-stream" });
      const events = [chunk(model, { role: "assistant", content: "" }, null),
                      chunk(model, { content: "A proxy " }, null),
                      chunk(model, { content: "passes requests on." }, null),
                      chunk(model, {}, "stop")];
      for (const event of events) res.write(`data: ${JSON.stringify(event)}\n\n`);
      res.end("data: [DONE]\n\n");
      return;
    }
    res.writeHead(200, { "content-type": "application/json", "x-request-id": "req-readme" });
    res.end(JSON.stringify(completion(model)));
  });
});

server.listen(0, "127.0.0.1", () => console.log(server.address().port));
// The checker stops it; this bounds its life if the checker itself is killed.
setTimeout(() => process.exit(0), 15 * 60 * 1000).unref();
