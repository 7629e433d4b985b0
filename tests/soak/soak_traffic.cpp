/*
 * Defines the request mix of the soak run and both ends of its conversation: what the client
 * sends, what the fake upstream and fake local model answer, and what the client must get back. A
 * request's index fixes its kind, protocol, token and body. The number travels in the body as
 * "soak#N", the fake upstream builds its answer from it, and check_reply rebuilds the same text
 * from the index, so an answer delivered to the wrong request shows up as a mismatch. Nothing is
 * remembered per request; the only state that changes is the size of the large answer.
 */
#include "soak/soak_traffic.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/completion.hpp"

namespace quorvane::soak {
namespace {

using testing::Chunk;
using testing::Responder;
using namespace std::chrono_literals;

// One cycle of 200 requests; the order spreads each kind over the cycle.
constexpr std::array<std::size_t, kKindCount> kShare{60, 40, 40, 16, 12, 1, 31};
// Must equal the sum of kShare (60+40+40+16+12+1+31 = 200). With a smaller sum, the last slots
// would find no kind with share left and fall back to index 0.
constexpr std::size_t kCycle = 200;
constexpr std::string_view kLocalAnswerHead =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVANE.","role":"assistant"}}],"created":)";
constexpr std::string_view kLocalAnswerTail =
    R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
constexpr std::string_view k415 = "Expected request with `Content-Type: application/json`";
constexpr std::string_view k413 = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBadJsonPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// The aborted kind's upstream stream waits this long before its second part.
constexpr auto kAbortedStreamPause = 120s;
// One byte over the proxy's request body limit (2 MiB).
constexpr std::size_t kTooLargeBody = 2 * 1024 * 1024 + 1;

// Process-wide and atomic, so one thread may set it while another builds an answer. A value set
// for one case stays in force for later ones.
std::atomic<std::size_t> large_bytes{200u << 20};

// The table is built once, on first use; initialisation of a function's static is thread-safe.
const std::array<Kind, kCycle>& cycle() {
  static const std::array<Kind, kCycle> table = [] {
    std::array<Kind, kCycle> kinds{};
    std::array<std::size_t, kKindCount> used{};
    // Pick at each slot the kind furthest behind its share (a smooth interleaving).
    for (std::size_t slot = 0; slot < kCycle; ++slot) {
      std::size_t best = 0;
      double best_lag = -1e9;
      for (std::size_t k = 0; k < kKindCount; ++k) {
        // Lag is the number of uses due by this slot minus those made. At slot 0 index 0 leads
        // with 60/200 = 0.3. At slot 1 it drops to 0.6 - 1 = -0.4, and indexes 1 and 2 tie at 0.4;
        // the strict comparison below gives the slot to the lower one.
        const double lag = static_cast<double>(kShare[k]) * static_cast<double>(slot + 1) / kCycle -
                           static_cast<double>(used[k]);
        if (used[k] < kShare[k] && lag > best_lag) {
          best = k;
          best_lag = lag;
        }
      }
      ++used[best];
      kinds[slot] = static_cast<Kind>(best);
    }
    return kinds;
  }();
  return table;
}

// Reads the digits after the first "soak#": "soak#17 please" gives 17. Without a digit directly
// after the mark there is no number, rather than 0.
std::optional<std::size_t> request_number(std::string_view body) {
  const auto at = body.find("soak#");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t n = 0;
  std::size_t i = at + 5;
  if (i >= body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) n = n * 10 + static_cast<std::size_t>(body[i] - '0');
  return n;
}

bool has(std::string_view body, std::string_view word) { return body.find(word) != std::string_view::npos; }

// The misbehaviour named in `body` for the side `side` ("upstream" or "llm"), if any.
std::optional<Responder> fault_answer(std::string_view body, std::string_view side, bool stream) {
  // The side is part of the mark, so a fault meant for the upstream leaves the local model
  // answering normally, and the other way round.
  const std::string mark = "fault:" + std::string(side) + "-";
  const auto at = body.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = body.substr(at + mark.size());
  // Prefixes are compared because the name runs on into the rest of the JSON body. An unknown name
  // yields no fault, and the caller gives its ordinary answer.
  if (name.starts_with("hang-head")) return Responder::stall();
  if (name.starts_with("large")) return Responder::large(large_answer_bytes());
  const bool cut = name.starts_with("cut-body");
  if (!cut && !name.starts_with("hang-body")) return std::nullopt;
  // In a stream the first event arrives complete and the fault comes after it, so the end mark is
  // never sent.
  if (stream) {
    Responder r = Responder::stream(200, {Chunk{"data: {\"part\":1}\n\n"}});
    r.ending = cut ? Responder::Ending::Close : Responder::Ending::Stall;
    return r;
  }
  return cut ? Responder::cut_body(R"({"id":"cut","choices":[)", 4096)
             : Responder::stall_mid_body(R"({"id":"hang","choices":[)", 4096);
}

}  // namespace

std::string_view kind_name(Kind kind) {
  // Indexed by the value of Kind, as kShare is, so the enumerators and both arrays must keep the
  // same order.
  static constexpr std::array<std::string_view, kKindCount> kNames{
      "forwarded", "streamed", "local", "bad JSON (400)", "wrong type (415)", "too large (413)", "aborted"};
  return kNames[static_cast<std::size_t>(kind)];
}

Kind kind_of(std::size_t index) { return cycle()[index % kCycle]; }

// True for the kinds that carry a well-formed chat request, including the one the client abandons;
// the three that expect a 400, 415 or 413 are left out.
bool counted(Kind kind) {
  return kind == Kind::Forwarded || kind == Kind::Streamed || kind == Kind::Local || kind == Kind::Aborted;
}

// The token ends in the request number, which lets upstream_answer notice a header that was lost
// or swapped between requests.
std::string authorization(std::size_t n) { return "Bearer " + std::string(kSecretMark) + std::to_string(n); }

// The words are inserted without JSON escaping, so they must hold no quotes or backslashes. The
// space after the number keeps words that begin with a digit from lengthening it.
std::string chat_body(std::size_t n, std::string_view words, bool stream) {
  std::string body = R"({"model":"gpt-soak","messages":[{"role":"user","content":"soak#)" + std::to_string(n) +
                     " " + std::string(words) + "\"}]";
  // upstream_answer looks for this exact text, so adding a space here would make it answer without
  // streaming.
  if (stream) body += R"(,"stream":true)";
  return body + "}";
}

RequestSpec make_request(const std::string& chat_url, std::size_t index) {
  RequestSpec spec;
  spec.url = chat_url;
  // Odd indexes use HTTP/2. The cycle length is even, so a given slot has the same protocol in
  // every cycle, and the kind with a single slot is only ever sent over one of them.
  spec.h2 = index % 2 == 1;
  spec.headers = {"Content-Type: application/json", "Authorization: " + authorization(index)};
  switch (kind_of(index)) {
    case Kind::Forwarded: spec.body = chat_body(index, "please explain the design", false); break;
    case Kind::Streamed: spec.body = chat_body(index, "please explain the design", true); break;
    case Kind::Local: spec.body = chat_body(index, "soak-local list the files in src", false); break;
    case Kind::BadJson: spec.body = R"({"model":"gpt-soak","messages":[{"role":"user")"; break;
    case Kind::WrongType:
      // Relies on Content-Type being the first header in the list above.
      spec.headers[0] = "Content-Type: text/plain";
      spec.body = chat_body(index, "please explain the design", false);
      break;
    // The body is not JSON either, yet 413 is expected: the size has to be refused before any
    // parsing.
    case Kind::TooLarge: spec.body.assign(kTooLargeBody, 'x'); break;
    case Kind::Aborted:
      spec.body = chat_body(index, "soak-abort please explain the design", true);
      // Hanging up after exactly the first event works because the upstream pauses before the
      // second. For n = 7 that event is 24 bytes, its two newlines included.
      spec.abort_after = stream_part(index, 1).size();
      break;
  }
  return spec;
}

// The index must be the one given to make_request, since kind and expected texts are derived from
// it again. Returns nothing on success, otherwise a message naming kind and protocol.
std::optional<std::string> check_reply(std::size_t index, const Reply& reply) {
  const Kind kind = kind_of(index);
  const auto fail = [&](std::string_view what) {
    return std::string(kind_name(kind)) + (index % 2 == 1 ? " h2c: " : " http/1.1: ") + std::string(what) + " (" +
           describe(reply) + ")";
  };
  // Not asked of the aborted kind, where the client itself breaks off the transfer.
  const bool whole = reply.code == CURLE_OK;
  switch (kind) {
    case Kind::Forwarded:
      if (!whole || reply.status != 200 || reply.content_type != "application/json") return fail("wrong head");
      if (reply.body != upstream_body(index)) return fail("body is not the upstream's answer to this request");
      // The fake upstream sends this value as x-request-id; the client must find it again under
      // the proxy's own header name.
      if (reply.request_id != "rid-" + std::to_string(index)) return fail("x-quorvane-request-id missing or wrong");
      return std::nullopt;
    case Kind::Streamed: {
      // The whole stream is compared, so a lost, repeated or reordered event fails, as does a
      // missing end mark.
      const std::string expected = stream_part(index, 1) + stream_part(index, 2) + std::string(kStreamEnd);
      if (!whole || reply.status != 200 || reply.content_type != "text/event-stream") return fail("wrong head");
      if (reply.body != expected) return fail("stream differs from the upstream's");
      return std::nullopt;
    }
    case Kind::Local:
      if (!whole || reply.status != 200 || reply.content_type != "application/json") return fail("wrong head");
      if (!is_local_answer(reply.body)) return fail("not the local answer");
      return std::nullopt;
    case Kind::BadJson:
      // Only the prefix is fixed; the parser's own description of the error follows it.
      if (!whole || reply.status != 400 || reply.content_type != kPlain || !reply.body.starts_with(kBadJsonPrefix)) {
        return fail("not the JSON refusal");
      }
      return std::nullopt;
    case Kind::WrongType:
      if (!whole || reply.status != 415 || reply.content_type != kPlain || reply.body != k415) return fail("not 415");
      return std::nullopt;
    case Kind::TooLarge:
      if (!whole || reply.status != 413 || reply.content_type != kPlain || reply.body != k413) return fail("not 413");
      return std::nullopt;
    case Kind::Aborted:
      if (!reply.aborted_by_client || reply.status != 200 || reply.content_type != "text/event-stream" ||
          reply.body != stream_part(index, 1)) {
        return fail("did not get the first part of the stream before hanging up");
      }
      return std::nullopt;
  }
  // Reached only by a value outside the cases above.
  return fail("unknown kind");
}

std::string upstream_body(std::size_t n) {
  const std::string id = std::to_string(n);
  return R"({"id":"up-)" + id +
         R"(","object":"chat.completion","created":1,"model":"gpt-soak","choices":[{"index":0,"message":{"role":"assistant","content":"answer )" +
         id + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
}

std::string stream_part(std::size_t n, int part) {
  return "data: {\"n\":" + std::to_string(n) + ",\"part\":" + std::to_string(part) + "}\n\n";
}

bool is_local_answer(std::string_view body) {
  // Everything but the creation time must match byte for byte. No ending of the head is also a
  // beginning of the tail, so the two cannot overlap in a short body and the length computed below
  // cannot wrap around.
  if (!body.starts_with(kLocalAnswerHead) || !body.ends_with(kLocalAnswerTail)) return false;
  const std::string_view created =
      body.substr(kLocalAnswerHead.size(), body.size() - kLocalAnswerHead.size() - kLocalAnswerTail.size());
  // A body of just head and tail leaves this empty, and find_first_not_of alone would accept it.
  return !created.empty() && created.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes effect for answers built afterwards, so set it before sending the request that asks for
// the large answer.
void set_large_answer_bytes(std::size_t bytes) { large_bytes = bytes; }
std::size_t large_answer_bytes() { return large_bytes; }

Responder upstream_answer(const testing::RecordedRequest& request) {
  const std::string_view body = request.body;
  const bool stream = has(body, R"("stream":true)");
  // Faults come first, so a request that names one gets it even without a number or a matching
  // token.
  if (auto fault = fault_answer(body, "upstream", stream)) return std::move(*fault);
  const auto n = request_number(body);
  if (!n) return Responder::whole(400, "no request number");
  // A lost or foreign token becomes a 401, which check_reply then reports because it expects a
  // 200.
  if (request.header("authorization") != authorization(*n)) return Responder::whole(401, "authorization lost");
  if (!stream) {
    return Responder::whole(200, upstream_body(*n),
                            {{"Content-Type", "application/json"}, {"x-request-id", "rid-" + std::to_string(*n)}});
  }
  // The second event is held back long enough for the client to have hung up after the first; no
  // end mark is queued.
  if (has(body, "soak-abort")) return Responder::stream(200, {Chunk{stream_part(*n, 1)}, Chunk{stream_part(*n, 2), kAbortedStreamPause}});
  return Responder::stream(200, {Chunk{stream_part(*n, 1)}, Chunk{stream_part(*n, 2)}, Chunk{std::string(kStreamEnd)}});
}

Responder local_model_answer(const testing::RecordedRequest& request) {
  const std::string_view body = request.body;
  // Streaming is passed as false, so body faults here always take the plain, non-streamed form.
  if (auto fault = fault_answer(body, "llm", false)) return std::move(*fault);
  // The words alone decide. Local requests contain "soak-local" and get SHELL, for which
  // check_reply expects the proxy's own answer; "please explain the design" gets EXPLORATION, and
  // the upstream's answer is expected.
  const std::string_view intent = has(body, "soak-local") || has(body, "list the files") ? "SHELL" : "EXPLORATION";
  // The verdict is itself JSON, carried as the text of an ordinary completion.
  const std::string content = R"({"intent":")" + std::string(intent) + R"(","confidence":0.95,"reasoning":"soak"})";
  return Responder::whole(200, testing::completion_body(content));
}

}  // namespace quorvane::soak
