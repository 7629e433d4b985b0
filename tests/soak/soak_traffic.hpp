#pragma once
// What the soak sends and what each kind of request must get back, and the fake
// upstream API and fake local model that answer it. Every request carries its number
// ("soak#N") in the user message and its own authorization value; the fakes echo the
// number, so a reply that belongs to another request, or a lost authorization, shows.
//
// A user message may also name a fault ("fault:upstream-hang-head", ...): the fakes then
// misbehave in that way for that request only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "soak/soak_client.hpp"
#include "support/fake_server.hpp"

namespace quorvane::soak {

enum class Kind { Forwarded, Streamed, Local, BadJson, WrongType, TooLarge, Aborted };
inline constexpr std::size_t kKindCount = 7;
std::string_view kind_name(Kind kind);
// The kind of request number `index` in the fixed mix (about 30 % forwarded, 20 %
// streamed, 20 % local, 8 % bad JSON, 6 % 415, 0.5 % 413, 15.5 % aborted).
Kind kind_of(std::size_t index);
// Whether the proxy counts this kind in /stats (its body decodes).
bool counted(Kind kind);

// The authorization value of request `n` (never expected in any log).
std::string authorization(std::size_t n);
inline constexpr std::string_view kSecretMark = "soak-secret-";

// The chat request body of request `n` with `words` in its user message.
std::string chat_body(std::size_t n, std::string_view words, bool stream);

RequestSpec make_request(const std::string& chat_url, std::size_t index);
// A failure text, or nothing when `reply` is what request `index` must get.
std::optional<std::string> check_reply(std::size_t index, const Reply& reply);

// Exact bodies the fakes send and the proxy must pass on.
std::string upstream_body(std::size_t n);
std::string stream_part(std::size_t n, int part);
inline constexpr std::string_view kStreamEnd = "data: [DONE]\n\n";
// Whether `body` is the locally built answer (any "created" value).
bool is_local_answer(std::string_view body);

// Byte count of the "large" fault answers.
void set_large_answer_bytes(std::size_t bytes);
std::size_t large_answer_bytes();

testing::Responder upstream_answer(const testing::RecordedRequest& request);
testing::Responder local_model_answer(const testing::RecordedRequest& request);

// The fake upstream API and local model, answering with the two responders above.
struct SoakFakes {
  testing::FakeServer upstream;
  testing::FakeServer local_model;

  SoakFakes() {
    upstream.on("/v1/chat/completions", upstream_answer);
    local_model.on("/v1/chat/completions", local_model_answer);
  }
  std::string upstream_url() const { return upstream.url("/v1"); }
  std::string llm_endpoint() const { return local_model.url("/v1/chat/completions"); }
};

}  // namespace quorvane::soak
