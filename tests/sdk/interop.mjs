// Drives the proxy through one client library and prints one JSON line per scenario:
//   {"scenario":…,"result":{…what the library returned…},"sent":[…chat bodies it sent…]}
// usage: node interop.mjs <openai|ai|langchain> <baseURL> [scenario…]
// Each scenario marks its user text with "[name]" so the fake upstream knows what to answer.
// Each library is imported only when it is driven (LangChain needs Node 20 or later).

const [library, baseURL, ...only] = process.argv.slice(2);
const apiKey = "sk-test-key";
const png = "iVBORw0KGgo=";
const sent = [];
// Records what the library puts on the wire for chat completions, then sends it.
const recordingFetch = async (url, init) => {
  if (String(url).endsWith("/chat/completions") && init?.body) sent.push(String(init.body));
  return fetch(url, init);
};

function failure(error) {
  const status = error?.status ?? error?.statusCode ?? error?.lastError?.statusCode ?? error?.cause?.status ?? null;
  const headers = error?.headers ?? error?.responseHeaders ?? error?.lastError?.responseHeaders ?? {};
  const retryAfter = typeof headers.get === "function" ? headers.get("retry-after") : headers["retry-after"];
  return { status, retry_after: retryAfter ?? null };
}

// ---- openai ---------------------------------------------------------------------
const openaiScenarios = async () => {
  const { default: OpenAI } = await import("openai");
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 20000, fetch: recordingFetch });
  const chat = (body) => client.chat.completions.create({ model: "gpt-test", ...body });
  const weather = { type: "function", function: { name: "get_weather", parameters: { type: "object", properties: { city: { type: "string" } } } } };
  const roundTrip = async (marker, streamed) => {
    const messages = [{ role: "user", content: `${marker} weather in Paris?` }];
    let call;
    if (streamed) {
      const stream = await chat({ messages, tools: [weather], stream: true });
      const args = [];
      for await (const chunk of stream) {
        const delta = chunk.choices[0]?.delta?.tool_calls?.[0];
        if (delta?.id) call = { id: delta.id, name: delta.function.name };
        if (delta?.function?.arguments) args.push(delta.function.arguments);
      }
      call.arguments = args.join("");
    } else {
      const first = await chat({ messages, tools: [weather] });
      const c = first.choices[0].message.tool_calls[0];
      call = { id: c.id, name: c.function.name, arguments: c.function.arguments };
    }
    messages.push({ role: "assistant", content: null, tool_calls: [{ id: call.id, type: "function", function: { name: call.name, arguments: call.arguments } }] });
    messages.push({ role: "tool", tool_call_id: call.id, content: "sunny" });
    const second = await chat({ messages, tools: [weather] });
    return { text: second.choices[0].message.content };
  };
  return {
    plain: async () => ({ text: (await chat({ messages: [{ role: "user", content: "[plain] hi" }] })).choices[0].message.content }),
    stream: async () => {
      const stream = await chat({ messages: [{ role: "user", content: "[stream] hi" }], stream: true, stream_options: { include_usage: true } });
      let text = "";
      let usage = null;
      for await (const chunk of stream) {
        text += chunk.choices[0]?.delta?.content ?? "";
        if (chunk.usage) usage = chunk.usage.total_tokens;
      }
      return { text, usage };
    },
    tools: () => roundTrip("[tools]", false),
    tools_stream: () => roundTrip("[tools_stream]", true),
    image: async () => ({
      text: (await chat({ messages: [{ role: "user", content: [{ type: "text", text: "[image] what is it?" }, { type: "image_url", image_url: { url: `data:image/png;base64,${png}` } }] }] })).choices[0].message.content,
    }),
    developer: async () => ({
      text: (await chat({ messages: [{ role: "developer", content: "be brief" }, { role: "user", content: "[developer] hi" }] })).choices[0].message.content,
    }),
    ratelimit: async () => ({ text: (await chat({ messages: [{ role: "user", content: "[ratelimit] hi" }] })).choices[0].message.content }),
    abort: async () => {
      const controller = new AbortController();
      const stream = await chat({ messages: [{ role: "user", content: "[abort] hi" }], stream: true }, { signal: controller.signal });
      let text = "";
      try {
        for await (const chunk of stream) {
          text += chunk.choices[0]?.delta?.content ?? "";
          controller.abort();
        }
      } catch (error) {
        return { aborted: true, text };
      }
      return { aborted: false, text };
    },
    embeddings: async () => ({ embedding: (await client.embeddings.create({ model: "embed-test", input: "hi" })).data[0].embedding }),
  };
};

// ---- ai + @ai-sdk/openai ----------------------------------------------------------
const aiScenarios = async () => {
  const { createOpenAI } = await import("@ai-sdk/openai");
  const { embed, generateText, stepCountIs, streamText, tool } = await import("ai");
  const { z } = await import("zod");
  const provider = createOpenAI({ baseURL, apiKey, fetch: recordingFetch });
  const model = provider.chat("gpt-test");
  const weather = tool({ description: "Weather of a city", inputSchema: z.object({ city: z.string() }), execute: async () => "sunny" });
  const base = { model, maxRetries: 0 };
  return {
    plain: async () => ({ text: (await generateText({ ...base, prompt: "[plain] hi" })).text }),
    stream: async () => {
      const result = streamText({ ...base, prompt: "[stream] hi", onError: () => {} });
      let text = "";
      for await (const piece of result.textStream) text += piece;
      const usage = await result.usage;
      return { text, usage: usage.totalTokens ?? null };
    },
    tools: async () => ({ text: (await generateText({ ...base, prompt: "[tools] weather in Paris?", tools: { get_weather: weather }, stopWhen: stepCountIs(2) })).text }),
    tools_stream: async () => {
      const result = streamText({ ...base, prompt: "[tools_stream] weather in Paris?", tools: { get_weather: weather }, stopWhen: stepCountIs(2) });
      let text = "";
      for await (const part of result.fullStream) {
        if (part.type === "text-delta") text += part.text;
        if (part.type === "error") throw part.error;
      }
      return { text };
    },
    image: async () => ({
      text: (await generateText({ ...base, messages: [{ role: "user", content: [{ type: "text", text: "[image] what is it?" }, { type: "image", image: png, mediaType: "image/png" }] }] })).text,
    }),
    developer: async () => ({ text: (await generateText({ ...base, model: provider.chat("o3-mini"), system: "be brief", prompt: "[developer] hi" })).text }),
    ratelimit: async () => ({ text: (await generateText({ ...base, prompt: "[ratelimit] hi" })).text }),
    abort: async () => {
      const controller = new AbortController();
      const result = streamText({ ...base, prompt: "[abort] hi", abortSignal: controller.signal, onError: () => {} });
      let text = "";
      for await (const part of result.fullStream) {
        if (part.type === "text-delta") {
          text += part.text;
          controller.abort();
        }
        if (part.type === "abort" || part.type === "error") return { aborted: true, text };
      }
      return { aborted: controller.signal.aborted, text };
    },
    embeddings: async () => ({ embedding: (await embed({ model: provider.embedding("embed-test"), value: "hi", maxRetries: 0 })).embedding }),
  };
};

// ---- @langchain/openai --------------------------------------------------------------
const langchainScenarios = async () => {
  const { ChatOpenAI, OpenAIEmbeddings } = await import("@langchain/openai");
  const { AIMessage, HumanMessage, SystemMessage, ToolMessage } = await import("@langchain/core/messages");
  const configuration = { baseURL, fetch: recordingFetch };
  const chat = (options = {}) => new ChatOpenAI({ model: "gpt-test", apiKey, maxRetries: 0, configuration, ...options });
  const weather = { type: "function", function: { name: "get_weather", description: "Weather of a city", parameters: { type: "object", properties: { city: { type: "string" } } } } };
  // Streamed legs are read with stream(): invoke() on a streaming model would estimate
  // token counts with an encoder it downloads.
  const roundTrip = async (marker, streamed) => {
    const model = chat().bindTools([weather]);
    const ask = async (messages) => {
      if (!streamed) return model.invoke(messages);
      let whole;
      for await (const chunk of await model.stream(messages)) whole = whole ? whole.concat(chunk) : chunk;
      return whole;
    };
    const messages = [new HumanMessage(`${marker} weather in Paris?`)];
    const first = await ask(messages);
    const call = first.tool_calls[0];
    messages.push(new AIMessage({ content: first.content, tool_calls: first.tool_calls }));
    messages.push(new ToolMessage({ tool_call_id: call.id, content: "sunny" }));
    return { text: (await ask(messages)).content };
  };
  return {
    plain: async () => ({ text: (await chat().invoke("[plain] hi")).content }),
    stream: async () => {
      let text = "";
      let usage = null;
      for await (const chunk of await chat({ streamUsage: true }).stream("[stream] hi")) {
        text += chunk.content;
        if (chunk.usage_metadata) usage = chunk.usage_metadata.total_tokens;
      }
      return { text, usage };
    },
    tools: () => roundTrip("[tools]", false),
    tools_stream: () => roundTrip("[tools_stream]", true),
    image: async () => ({
      text: (await chat().invoke([new HumanMessage({ content: [{ type: "text", text: "[image] what is it?" }, { type: "image_url", image_url: { url: `data:image/png;base64,${png}` } }] })])).content,
    }),
    developer: async () => ({ text: (await chat({ model: "o1" }).invoke([new SystemMessage("be brief"), new HumanMessage("[developer] hi")])).content }),
    ratelimit: async () => ({ text: (await chat().invoke("[ratelimit] hi")).content }),
    abort: async () => {
      const controller = new AbortController();
      let text = "";
      try {
        for await (const chunk of await chat().stream("[abort] hi", { signal: controller.signal })) {
          text += chunk.content;
          controller.abort();
        }
      } catch (error) {
        return { aborted: true, text };
      }
      return { aborted: false, text };
    },
    embeddings: async () => ({ embedding: (await new OpenAIEmbeddings({ model: "embed-test", apiKey, maxRetries: 0, configuration }).embedQuery("hi")) }),
  };
};

const libraries = { openai: openaiScenarios, ai: aiScenarios, langchain: langchainScenarios };
if (library === "langchain" && Number(process.versions.node.split(".")[0]) < 20) {
  console.log(JSON.stringify({ skip: `LangChain needs Node 20 or later, this is ${process.versions.node}` }));
  process.exit(0);
}
const scenarios = await libraries[library]();
for (const [name, run] of Object.entries(scenarios)) {
  if (only.length > 0 && !only.includes(name)) continue;
  sent.length = 0;
  let result;
  try {
    result = await run();
  } catch (error) {
    result = failure(error);
  }
  console.log(JSON.stringify({ scenario: name, result, sent }));
}
