// Treats arbitrary bytes as what the local model sends back: the first line is the
// content-type, the rest the body. The body goes through everything the system does
// with it: decoding to text for an error message, reading it as a chat completion
// response, cutting the classification out of the answer text (the body itself and
// the first choice's content), reading the intent and routing on it. Nothing may
// crash; the error text must be valid UTF-8; the cut must lie inside the answer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "intent/routing.hpp"
#include "llm/response_text.hpp"
#include "pipeline/model_classifier.hpp"
#include "types/chat_codec.hpp"
#include "types/content.hpp"
#include "types/json/float_format.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t min = 0;
    std::uint32_t code = lead;
    if (lead >= 0xF0 && lead <= 0xF4) { length = 4; min = 0x10000; code = lead & 0x07U; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; min = 0x800; code = lead & 0x0FU; }
    else if (lead >= 0xC2 && lead <= 0xDF) { length = 2; min = 0x80; code = lead & 0x1FU; }
    else if (lead >= 0x80) return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return false;
      code = (code << 6U) | (next & 0x3FU);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void classify(std::string_view answer) {
  const std::string_view candidate = quorvane::pipeline::classification_candidate(answer);
  if (!candidate.empty() && (candidate.data() < answer.data() ||
                             candidate.data() + candidate.size() > answer.data() + answer.size())) {
    die("candidate outside the answer");
  }
  auto classification = quorvane::pipeline::ModelClassifier::parse_classification_response(answer);
  if (!classification) return;
  static const quorvane::config::RoutingConfig routing;
  (void)quorvane::intent::make_routing_decision(routing, *classification);
  (void)quorvane::json::format_float_display(classification->confidence);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (newline != std::string_view::npos) {
    content_type = input.substr(0, newline);
    body = input.substr(newline + 1);
  }

  if (!is_valid_utf8(quorvane::llm::decode_body_text(body, content_type))) die("text not UTF-8");

  classify(body);
  auto response = quorvane::types::decode_response(body);
  if (response && !response->choices.empty()) {
    const std::string text = quorvane::types::text_content(response->choices.front().message.content);
    classify(text);
  }
  return 0;
}
