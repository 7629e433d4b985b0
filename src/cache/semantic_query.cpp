/*
 * Decides whether a request is a single plain question and, if so, returns its text with two
 * SHA-256 digests. One pass over the messages refuses tool use, images, other roles and a second
 * user turn before anything is hashed. The partition digest then takes the tenant, model, messages
 * and settings in a fixed order. Digest frames each part with its length, so changing the order or
 * number of its calls changes every partition.
 */
#include "cache/semantic_query.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "types/content.hpp"

namespace quorvane::cache {
namespace {

// Members that make a request an agent step even without `tools`.
constexpr std::array<std::string_view, 2> kToolMembers{"functions", "function_call"};
constexpr std::array<std::string_view, 2> kMessageToolMembers{"tool_calls", "function_call"};
// Members that choose the answer's framing only: not part of the partition.
constexpr std::array<std::string_view, 1> kFramingMembers{"stream_options"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

template <std::size_t N>
bool has_member(const types::RawMembers& members, const std::array<std::string_view, N>& names) {
  for (const auto& member : members) {
    if (is_one_of(member.name, names)) return true;
  }
  return false;
}

bool has_image(const types::MessageContent& content) {
  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&content);
  if (parts == nullptr) return false;
  for (const auto& part : *parts) {
    if (std::holds_alternative<types::ImagePart>(part)) return true;
  }
  return false;
}

// Length-prefixed parts, so that ("ab", "c") and ("a", "bc") differ.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  // The length goes in as eight bytes, lowest first, whatever the machine's byte order: a size of
  // 258 becomes 2, 1 and six zeros.
  void part(std::string_view bytes) {
    const auto size = static_cast<std::uint64_t>(bytes.size());
    std::array<unsigned char, 8> length{};
    for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
    EVP_DigestUpdate(context_.get(), length.data(), length.size());
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
  // An absent value gives "-" and a present one "=" plus its text, so a name that is itself "-"
  // becomes "=-" and stays distinct from no name.
  template <class T>
  void optional(const std::optional<T>& value) {
    part(value ? fmt::format("={}", *value) : std::string("-"));
  }
  // The count goes first to fix where the list ends, so members cannot run into the parts that
  // follow. Member order counts too.
  void members(const types::RawMembers& members) {
    part(fmt::format("{} members", members.size()));
    for (const auto& member : members) {
      part(member.name);
      part(member.json);
    }
  }
  // Call it once and last: OpenSSL takes no further updates on a finalized context.
  PartitionDigest finish() {
    PartitionDigest out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

void message_parts(Digest& digest, const types::ChatMessage& message) {
  digest.part(message.role == types::MessageRole::User ? "user" : "system");
  digest.part(message.role_text);
  digest.optional(message.name);
  digest.part(std::holds_alternative<std::string>(message.content) ? "text" : "parts");
  // The user's text stays out of the partition because it is matched by similarity; hashing it
  // here would let only identical questions meet.
  if (message.role != types::MessageRole::User) digest.part(types::text_content(message.content));
  digest.members(message.extra);
}

}  // namespace

std::optional<SemanticQuery> semantic_query(const types::ChatCompletionRequest& request,
                                            std::string_view tenant) {
  // An empty `tools` list passes, but a tool choice or a member named in kToolMembers refuses the
  // request by its mere presence, whatever its value.
  if ((request.tools && !request.tools->empty()) || request.tool_choice ||
      has_member(request.extra, kToolMembers)) {
    return std::nullopt;
  }
  const types::ChatMessage* user = nullptr;
  for (const auto& message : request.messages) {
    const bool tool_like = message.tool_call_id || has_member(message.extra, kMessageToolMembers);
    if (tool_like || has_image(message.content)) return std::nullopt;
    if (message.role == types::MessageRole::User) {
      if (user != nullptr) return std::nullopt;  // a second turn: a conversation
      user = &message;
    } else if (message.role != types::MessageRole::System) {
      return std::nullopt;  // assistant or tool messages
    }
  }
  if (user == nullptr) return std::nullopt;
  SemanticQuery query{types::text_content(user->content), {}};
  if (query.text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;

  Digest digest;
  digest.part("semantic 1");
  digest.part(tenant);
  digest.part(request.model);
  digest.part(fmt::format("{} messages", request.messages.size()));
  for (const auto& message : request.messages) message_parts(digest, message);
  digest.optional(request.temperature);
  digest.optional(request.top_p);
  digest.optional(request.max_tokens);
  // An absent list gives "-" and an empty one "0 stops", so the two fall in different partitions.
  digest.part(request.stop ? fmt::format("{} stops", request.stop->size()) : std::string("-"));
  if (request.stop) {
    for (const auto& stop : *request.stop) digest.part(stop);
  }
  // Counted without the framing members, so that adding one leaves the partition unchanged: "seed"
  // with "stream_options" gives "1 members", the same as "seed" alone.
  std::size_t shaping = 0;
  for (const auto& member : request.extra) shaping += is_one_of(member.name, kFramingMembers) ? 0 : 1;
  digest.part(fmt::format("{} members", shaping));
  for (const auto& member : request.extra) {
    if (is_one_of(member.name, kFramingMembers)) continue;
    digest.part(member.name);
    digest.part(member.json);
  }
  query.partition = digest.finish();
  // Tenant and model are left out, so equal texts in two partitions share this digest. It covers
  // the length prefix as well as the text.
  Digest text;
  text.part(query.text);
  query.text_digest = text.finish();
  return query;
}

}  // namespace quorvane::cache
