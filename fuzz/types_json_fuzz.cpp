// Decodes arbitrary bytes as a chat request. Every accepted input must encode
// to bytes that decode again and encode to the very same bytes. In the OpenAI
// dialect, where records a stage left alone are written as their source text, both
// that encoding and the encoding of the same records written anew must decode to the
// records first read.
//
// One documented exception: a number too large for a 32-bit float (1e39) reads
// as infinity and is written as null, which then reads as absent; the check
// starts from the second encoding in that case.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat_codec.hpp"

namespace {

bool has_non_finite(const quorvane::types::ChatCompletionRequest& request) {
  return (request.temperature && !std::isfinite(*request.temperature)) ||
         (request.top_p && !std::isfinite(*request.top_p));
}

[[noreturn]] void die(const char* what, const std::string& bytes) {
  std::fprintf(stderr, "%s: %s\n", what, bytes.c_str());
  std::abort();
}

quorvane::types::ChatCompletionRequest without_sources(quorvane::types::ChatCompletionRequest request) {
  quorvane::types::forget_source_texts(request);
  return request;
}

void check_openai(std::string_view input) {
  using quorvane::types::Dialect;
  const auto open = quorvane::types::decode_request(input, Dialect::OpenAi);
  if (!open) return;
  const std::string as_sent = quorvane::types::encode_request(*open);
  const auto sent_again = quorvane::types::decode_request(as_sent, Dialect::OpenAi);
  if (!sent_again) die("as-sent encoding does not decode", as_sent);
  if (!(*sent_again == *open)) die("as-sent encoding decodes to other records", as_sent);
  if (has_non_finite(*open)) return;
  const std::string anew = quorvane::types::encode_request(without_sources(*open));
  const auto anew_again = quorvane::types::decode_request(anew, Dialect::OpenAi);
  if (!anew_again) die("encoding anew does not decode", anew);
  if (!(*anew_again == *open)) die("encoding anew decodes to other records", anew);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_openai(input);
  auto request = quorvane::types::decode_request(input);
  if (!request) {
    // Every refusal carries a message and a position inside (or just past) the input.
    const auto& error = request.error();
    if (error.message.empty() || error.line == 0 || error.line > size + 1) die("bad error", error.debug());
    return 0;
  }
  std::string first = quorvane::types::encode_request(*request);
  if (has_non_finite(*request)) {
    auto normalised = quorvane::types::decode_request(first);
    if (!normalised) die("encoding does not decode", first);
    first = quorvane::types::encode_request(*normalised);
  }
  const auto again = quorvane::types::decode_request(first);
  if (!again) die("encoding does not decode", first);
  if (quorvane::types::encode_request(*again) != first) die("second encoding differs", first);
  return 0;
}
