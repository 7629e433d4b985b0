/*
 * Guesses the intent of a conversation from fixed phrases in its latest user message.
 * classify_by_keywords() picks that message, lower-cases its text and asks first_phrase_found()
 * for the lowest rank that occurs; the rank leads through kPhrases to a group, which supplies the
 * answer. Ranks and lookup index are built from kGroups at compile time, so a new phrase needs
 * only a table entry, and its place there decides what it beats.
 */
#include "intent/keyword_classifier.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "types/content.hpp"
#include "types/unicode.hpp"

namespace quorvane::intent {
namespace {

using types::Intent;
using types::IntentClassification;
using namespace std::string_view_literals;

// Phrases are plain lower-case substrings with no notion of words; a trailing
// space is part of a phrase ("ls " does not match "ls\n").
constexpr std::array kShellPhrases{
    "list the"sv, "show files"sv,  "ls "sv,      "dir "sv,       "find "sv,
    "grep "sv,    "count files"sv, "how many"sv, "search for"sv, "look for"sv,
    "run "sv,     "execute "sv,    "build"sv,    "compile"sv,    "test"sv,
};
constexpr std::array kMetaPhrases{
    "who are you"sv, "what are you"sv,      "about you"sv,
    "your name"sv,   "your capabilities"sv, "limitations"sv,
};
constexpr std::array kSimpleCodePhrases{
    "fix "sv,      "error in"sv, "syntax"sv,    "regex"sv,   "how do i "sv, "what is the "sv,
    "what does"sv, "help me "sv, "one-liner"sv, "shorten"sv, "simplify"sv,
};
// An earlier group can hold a longer form of a phrase here: "error in main.cpp" contains "error",
// but "error in" from the simple code phrases has the lower rank and wins.
constexpr std::array kDebugPhrases{
    "error"sv,     "exception"sv,   "stack trace"sv, "crash"sv, "bug"sv,
    "failed to"sv, "not working"sv, "why is it"sv,   "debug"sv,
};
constexpr std::array kVisionPhrases{
    "screenshot"sv, "image"sv,        "picture"sv,      "photo"sv,
    "diagram"sv,    "look at this"sv, "see attached"sv, "see the"sv,
};
constexpr std::array kReviewPhrases{
    "review"sv,  "audit"sv,  "security"sv, "performance"sv,
    "analyze"sv, "check "sv, "assess"sv,   "evaluate"sv,
};
constexpr std::array kArchitecturePhrases{
    "design"sv,  "refactor"sv,    "architecture"sv, "improve"sv, "restructure"sv,
    "pattern"sv, "new feature"sv, "implement"sv,    "plan "sv,
};
constexpr std::array kExplorationPhrases{
    "how does"sv, "how does this work"sv, "where is"sv,    "find where"sv, "understand"sv,
    "explain"sv,  "document"sv,           "show me the"sv,
};

// The confidence is fixed per group; further matches, in this group or another, do not change it.
struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> phrases;
};

// Tested in this order; the first phrase found anywhere wins.
constexpr std::array<KeywordGroup, 8> kGroups{{
    {Intent::Shell, 0.8F, "Matched shell-related keywords", kShellPhrases},
    {Intent::Meta, 0.9F, "Matched meta-question keywords", kMetaPhrases},
    {Intent::SimpleCode, 0.7F, "Matched simple code keywords", kSimpleCodePhrases},
    {Intent::Debug, 0.75F, "Matched debug/error keywords", kDebugPhrases},
    {Intent::Vision, 0.8F, "Matched vision-related keywords", kVisionPhrases},
    {Intent::Review, 0.7F, "Matched review/analysis keywords", kReviewPhrases},
    {Intent::Architecture, 0.7F, "Matched architecture/design keywords", kArchitecturePhrases},
    {Intent::Exploration, 0.7F, "Matched exploration/understanding keywords", kExplorationPhrases},
}};

constexpr float kUnknownConfidence = 0.3F;
constexpr std::string_view kNoMatchReasoning = "No patterns matched, using default";
constexpr std::string_view kNoUserMessageReasoning = "No user message found";

// The sum sizes the flattened arrays below, so they grow with the tables.
constexpr std::size_t count_phrases() {
  std::size_t n = 0;
  for (const KeywordGroup& group : kGroups) n += group.phrases.size();
  return n;
}
constexpr std::size_t kPhraseCount = count_phrases();

struct Phrase {
  std::string_view text;
  // Index into kGroups.
  std::uint8_t group = 0;
};

// All phrases in testing order: a lower rank is tested earlier.
constexpr std::array<Phrase, kPhraseCount> flatten_phrases() {
  std::array<Phrase, kPhraseCount> out{};
  std::size_t rank = 0;
  // The 15 shell phrases get ranks 0 to 14, so "who are you", the first of the next group, gets
  // 15.
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    for (std::string_view text : kGroups[g].phrases)
      out[rank++] = {text, static_cast<std::uint8_t>(g)};
  }
  return out;
}
constexpr std::array<Phrase, kPhraseCount> kPhrases = flatten_phrases();

// Phrase ranks grouped by their first byte, ascending within a byte, so one pass
// over the text finds the lowest-ranked phrase that occurs anywhere. That answer
// is the same as testing each phrase in turn over the whole text, at the cost of
// one pass instead of one per phrase. A bitmap of the phrases' first two bytes
// lets most positions go by with one lookup.
struct PhraseIndex {
  // The ranks for byte b lie in ranks from begin[b] up to, but not including, begin[b + 1]. The
  // 257th entry gives byte 255 an end as well.
  std::array<std::uint16_t, 257> begin{};
  std::array<std::uint8_t, kPhraseCount> ranks{};
  std::array<std::uint64_t, 65536 / 64> pairs{};
};

constexpr std::size_t pair_of(char first, char second) {
  // The casts matter where char is signed: a byte above 127, as in UTF-8 text, would otherwise
  // turn negative and index outside the tables. "ls" gives 108 * 256 + 115 = 27763.
  return static_cast<std::size_t>(static_cast<unsigned char>(first)) << 8 |
         static_cast<unsigned char>(second);
}

constexpr PhraseIndex make_phrase_index() {
  PhraseIndex index;
  for (const Phrase& phrase : kPhrases) {
    // Counts go one slot up, so that the running sum below turns them into start positions.
    ++index.begin[static_cast<unsigned char>(phrase.text[0]) + 1];
    const std::size_t pair = pair_of(phrase.text[0], phrase.text[1]);
    index.pairs[pair / 64] |= std::uint64_t{1} << (pair % 64);
  }
  // Five phrases start with 'a' and two with 'b', and none with a lower byte, so begin is 0 for
  // 'a', 5 for 'b' and 7 for 'c'.
  for (std::size_t b = 1; b < index.begin.size(); ++b) index.begin[b] += index.begin[b - 1];
  // A separate write position per byte, so that filling ranks leaves begin intact.
  std::array<std::uint16_t, 256> next{};
  for (std::size_t b = 0; b < next.size(); ++b) next[b] = index.begin[b];
  // Going up in rank keeps each byte's ranks ascending, which the early exits in
  // first_phrase_found() depend on.
  for (std::size_t rank = 0; rank < kPhraseCount; ++rank) {
    const auto first = static_cast<unsigned char>(kPhrases[rank].text[0]);
    index.ranks[next[first]++] = static_cast<std::uint8_t>(rank);
  }
  return index;
}
constexpr PhraseIndex kPhraseIndex = make_phrase_index();

constexpr bool every_phrase_has_two_bytes() {
  for (const Phrase& phrase : kPhrases) {
    if (phrase.text.size() < 2) return false;
  }
  return true;
}
// The index reads each phrase's second byte, and the search looks only at positions that have a
// following byte.
static_assert(every_phrase_has_two_bytes());
// Ranks are stored in 8 bits and would be cut off beyond that.
static_assert(kPhraseCount < 256);

// The rank of the first phrase in testing order that occurs in the text, or
// kPhraseCount when none does.
std::size_t first_phrase_found(std::string_view text) {
  std::size_t best = kPhraseCount;
  // Writing pos + 1 on the left keeps empty text from wrapping the size below zero. Rank 0 cannot
  // be beaten, so finding it ends the scan.
  for (std::size_t pos = 0; pos + 1 < text.size() && best > 0; ++pos) {
    const std::size_t pair = pair_of(text[pos], text[pos + 1]);
    // A set bit says only that some phrase starts with these two bytes; the full comparison
    // follows below.
    if ((kPhraseIndex.pairs[pair / 64] >> (pair % 64) & 1) == 0) continue;
    const std::size_t first = pair >> 8;
    const std::string_view rest = text.substr(pos);
    for (std::size_t i = kPhraseIndex.begin[first]; i < kPhraseIndex.begin[first + 1]; ++i) {
      const std::size_t rank = kPhraseIndex.ranks[i];
      // The ranks after this one are higher still, so none of them can improve the result.
      if (rank >= best) break;
      if (rest.starts_with(kPhrases[rank].text)) {
        // The scan goes on, since a later position may hold a lower rank: in "bug in build", "bug"
        // sets 36 first, then "build" lowers it to 12 and the shell group wins.
        best = rank;
        break;
      }
    }
  }
  return best;
}

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::Unknown, kUnknownConfidence, std::string(reasoning), std::nullopt};
}

}  // namespace

// The pointer refers into the given vector and is valid only while that stays unchanged.
const types::ChatMessage* latest_user_message(const std::vector<types::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::MessageRole::User) return &*it;
  }
  return nullptr;
}

std::string lowered_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return types::to_lower(*text);
  std::string view;
  bool first = true;
  for (const types::ContentPart& part : std::get<std::vector<types::ContentPart>>(content)) {
    const auto* text = std::get_if<types::TextPart>(&part);
    if (text == nullptr) continue;
    // The line break keeps a phrase from forming across two parts, as no phrase contains one. A
    // flag is used rather than a test for empty text, so an empty first part still gets its
    // separator.
    if (!first) view.push_back('\n');
    view += types::to_lower(text->text);
    first = false;
  }
  return view;
}

IntentClassification classify_by_keywords(const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* user = latest_user_message(messages);
  if (user == nullptr || types::is_empty(user->content)) return unknown(kNoUserMessageReasoning);

  // The lowered text is a temporary that lives until the end of this statement, which is enough
  // because only a number comes back.
  const std::size_t rank = first_phrase_found(lowered_text(user->content));
  // kPhraseCount is one past the last rank, so it must be ruled out before kPhrases is indexed.
  if (rank == kPhraseCount) return unknown(kNoMatchReasoning);
  const KeywordGroup& group = kGroups[kPhrases[rank].group];
  return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

}  // namespace quorvane::intent
