#pragma once
// Which requests the similarity cache may answer, and what must match besides the
// question. Narrow on purpose: a request with tools, tool results or an earlier turn
// is an agent step or a conversation, where a near-identical text (consecutive steps
// are ~0.99 similar) needs a different answer. So only: system messages and exactly
// one user message of text, no tools, no tool choice, no functions.
//
// The partition is everything else that shapes the answer: the tenant, the model, the
// system messages (role, name, text, members), the user message's name and members,
// the sampling settings and every other request member except `stream` and
// `stream_options` (a stored answer converts between the two forms). Two requests
// share an answer only when their partitions are equal and their user texts similar.

#include <optional>
#include <string>
#include <string_view>

#include "cache/semantic_index.hpp"
#include "types/chat.hpp"

namespace quorvane::cache {

struct SemanticQuery {
  std::string text;             // the user message's text, embedded
  PartitionDigest partition{};  // SHA-256 over the partition's parts
  PartitionDigest text_digest{};  // SHA-256 of the text (to reuse its embedding)
};

// Nothing when the request is not one the similarity cache answers.
std::optional<SemanticQuery> semantic_query(const types::ChatCompletionRequest& request,
                                            std::string_view tenant);

}  // namespace quorvane::cache
