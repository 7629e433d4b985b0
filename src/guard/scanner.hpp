#pragma once
// One Hyperscan database over every rule: a single pass per text finds all
// matches; the secrets are then chosen leftmost-longest (see scan()).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guard/rules.hpp"

struct hs_database;

namespace quorvane::guard {

struct Finding {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
  std::size_t rule = 0;  // index into Scanner::rules()

  friend bool operator==(const Finding&, const Finding&) = default;
};

// The order findings are resolved in: leftmost first, then longest, then the rule
// listed first.
inline bool leftmost_longest_first(const Finding& a, const Finding& b) {
  if (a.begin != b.begin) return a.begin < b.begin;
  if (a.end != b.end) return a.end > b.end;
  return a.rule < b.rule;
}

class Scanner {
 public:
  // Compiles the rules once. A rule that does not compile gives
  // "`<id>` does not compile: <reason>".
  static std::expected<Scanner, std::string> compile(std::vector<Rule> rules);

  // The secrets of `text` in text order, none overlapping. Overlapping matches of one
  // rule are joined; across rules the leftmost secret wins, then the longest, then the
  // rule listed first. Safe to call from several threads at once (scratch space is
  // per thread).
  std::vector<Finding> scan(std::string_view text) const { return scan(text, nullptr); }
  // The same; `matches` also gets the raw matches (joined per rule), before narrowing
  // and checks.
  std::vector<Finding> scan(std::string_view text, std::vector<Finding>* matches) const;

  // Whether no pattern holds an assertion (^ $ \b \B \A \z \Z): every match inside a
  // part of a text is then also a match of the whole text.
  bool context_free() const { return context_free_; }

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  struct DatabaseDeleter {
    void operator()(hs_database* database) const;
  };

  std::vector<Rule> rules_;
  std::unique_ptr<hs_database, DatabaseDeleter> database_;
  std::uint64_t serial_ = 0;
  bool context_free_ = true;  // tells the per-thread scratch which database it fits
};

}  // namespace quorvane::guard
