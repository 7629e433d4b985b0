// Which failures of a local model call say the model is not serving (and so open the
// skip window) and which do not.

#include <gtest/gtest.h>

#include <string>

#include "llm/llm_client.hpp"

namespace quorvane::llm {
namespace {

TEST(IsModelDown, OutagesAreRefusalsTimeLimitsBrokenTransfersAnd5xx) {
  // The table mixes the two shapes a failure can take. A typed HttpError converts into the same
  // Error field and is judged by its Kind, while a failed status reaches the check only as
  // Error::llm text, so the number in that text has to tell 500 and 503 from 404 and 429.
  struct Case {
    std::string name;
    Error error;
    bool down;
  };
  const Case kCases[] = {
      {"refused", HttpError{HttpError::Kind::Connect, "Couldn't connect to server"}, true},
      {"client time limit", HttpError{HttpError::Kind::Timeout, "Operation timed out"}, true},
      {"head deadline", Error::timeout("LLM request timed out after 30s"), true},
      {"broken body", HttpError{HttpError::Kind::Body, "transfer closed"}, true},
      {"503 while loading", Error::llm("Request failed with status 503 Service Unavailable: {}"), true},
      {"500", Error::llm("Request failed with status 500 Internal Server Error: "), true},
      {"cancelled by the caller", HttpError{HttpError::Kind::Cancelled, "request cancelled"}, false},
      {"bad endpoint URL", HttpError{HttpError::Kind::Url, "Bad URL"}, false},
      {"404", Error::llm("Request failed with status 404 Not Found: model not found"), false},
      {"429", Error::llm("Request failed with status 429 Too Many Requests: "), false},
      {"undecodable answer", Error::llm("Failed to parse LLM response: unexpected end"), false},
      {"answer too large", Error::llm("response body larger than 1048576 bytes"), false},
  };
  // A model that answers, even with a refusal or with text that can't be decoded, is still
  // serving, so those rows expect false. The row name is printed on a mismatch because the Error
  // itself would not identify the case.
  for (const auto& c : kCases) EXPECT_EQ(is_model_down(c.error), c.down) << c.name;
}

}  // namespace
}  // namespace quorvane::llm
