// Calls the proxy through the OpenAI Node SDK and prints what the SDK saw as one JSON line.
// usage: node run.mjs <baseURL> <whole|stream> <user text>
import OpenAI from "openai";

const [baseURL, mode, text] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "sk-test-key", maxRetries: 0, timeout: 20000 });
const request = { model: "gpt-test", messages: [{ role: "user", content: text }] };

try {
  if (mode === "stream") {
    const stream = await client.chat.completions.create({ ...request, stream: true });
    const pieces = [];
    for await (const chunk of stream) pieces.push(chunk.choices[0]?.delta?.content ?? "");
    console.log(JSON.stringify({ ok: true, pieces }));
  } else {
    const answer = await client.chat.completions.create(request);
    console.log(JSON.stringify({ ok: true, id: answer.id, content: answer.choices[0].message.content }));
  }
} catch (error) {
  console.log(JSON.stringify({ ok: false, status: error.status ?? null, message: String(error.message) }));
}
