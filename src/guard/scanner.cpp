#include "guard/scanner.hpp"

#include <hs.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "guard/checks.hpp"

namespace quorvane::guard {

namespace {

// Each worker thread scans with its own scratch space, grown on first use to fit
// whichever database it scans (Hyperscan scratch is not shareable between threads).
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::uint64_t fitted_serial = 0;
  std::vector<Finding> raw;          // matches as reported
  std::vector<std::size_t> last;     // per rule: 1 + index of its latest entry in raw

  ~ThreadScratch() { hs_free_scratch(scratch); }
};

hs_scratch_t* scratch_for(ThreadScratch& local, const hs_database_t* database,
                          std::uint64_t serial) {
  if (local.fitted_serial != serial) {
    if (hs_alloc_scratch(database, &local.scratch) != HS_SUCCESS) std::abort();  // out of memory
    local.fitted_serial = serial;
  }
  return local.scratch;
}

// Reports arrive in order of end offset; a report that overlaps the rule's latest
// entry (a longer match from the same start, or an overlapping one) widens it, so
// a long run of matching bytes costs one entry, not one per byte.
int on_match(unsigned int id, unsigned long long from, unsigned long long to, unsigned int /*flags*/,
             void* context) {
  auto& local = *static_cast<ThreadScratch*>(context);
  std::size_t& last = local.last[id];
  if (last != 0) {
    Finding& previous = local.raw[last - 1];
    if (from == previous.begin || from < previous.end) {
      previous.begin = std::min<std::size_t>(previous.begin, from);
      previous.end = std::max<std::size_t>(previous.end, to);
      return 0;
    }
  }
  local.raw.push_back({static_cast<std::size_t>(from), static_cast<std::size_t>(to), id});
  last = local.raw.size();
  return 0;
}

// Joins overlapping matches of one rule (reports may come slightly out of order).
void join_per_rule(std::vector<Finding>& raw) {
  std::sort(raw.begin(), raw.end(), [](const Finding& a, const Finding& b) {
    return a.rule != b.rule ? a.rule < b.rule : a.begin < b.begin;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (kept > 0 && raw[kept - 1].rule == raw[i].rule && raw[i].begin < raw[kept - 1].end) {
      raw[kept - 1].end = std::max(raw[kept - 1].end, raw[i].end);
    } else {
      raw[kept++] = raw[i];
    }
  }
  raw.resize(kept);
}

// Leftmost first, then longest, then the rule listed first; overlapping ones dropped.
std::vector<Finding> leftmost_longest(std::vector<Finding> secrets) {
  std::sort(secrets.begin(), secrets.end(), leftmost_longest_first);
  std::size_t kept = 0;
  for (const Finding& secret : secrets) {
    if (kept == 0 || secret.begin >= secrets[kept - 1].end) secrets[kept++] = secret;
  }
  secrets.resize(kept);
  return secrets;
}

std::atomic<std::uint64_t> next_serial{1};

// Conservative: a '^' counts unless it opens a negated class, and so does any '$'.
bool has_assertion(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '$' || (c == '^' && (i == 0 || pattern[i - 1] != '['))) return true;
    if (c == '\\' && i + 1 < pattern.size()) {
      if (std::string_view("bBAzZ").find(pattern[i + 1]) != std::string_view::npos) return true;
      ++i;
    }
  }
  return false;
}

}  // namespace

void Scanner::DatabaseDeleter::operator()(hs_database* database) const {
  hs_free_database(database);
}

std::expected<Scanner, std::string> Scanner::compile(std::vector<Rule> rules) {
  if (hs_valid_platform() != HS_SUCCESS) {
    return std::unexpected(std::string("this CPU lacks the instructions Hyperscan needs (SSSE3)"));
  }
  if (rules.empty()) {
    Scanner scanner;
    scanner.serial_ = next_serial.fetch_add(1);
    return scanner;
  }
  std::vector<const char*> patterns;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    patterns.push_back(rules[i].pattern.c_str());
    flags.push_back(HS_FLAG_SOM_LEFTMOST);
    ids.push_back(static_cast<unsigned int>(i));
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(patterns.data(), flags.data(), ids.data(), static_cast<unsigned int>(rules.size()),
                       HS_MODE_BLOCK, nullptr, &database,
                       &error) != HS_SUCCESS) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    std::string id = error != nullptr && error->expression >= 0
                         ? rules[static_cast<std::size_t>(error->expression)].id
                         : std::string("(all rules)");
    hs_free_compile_error(error);
    return std::unexpected("`" + id + "` does not compile: " + message);
  }
  Scanner scanner;
  scanner.context_free_ = std::ranges::none_of(rules, [](const Rule& rule) { return has_assertion(rule.pattern); });
  scanner.rules_ = std::move(rules);
  scanner.database_.reset(database);
  scanner.serial_ = next_serial.fetch_add(1);
  return scanner;
}

std::vector<Finding> Scanner::scan(std::string_view text, std::vector<Finding>* matches) const {
  if (matches != nullptr) matches->clear();
  if (!database_ || text.empty()) return {};
  // Request bodies are capped far below this; a text this long is a broken invariant.
  if (text.size() > std::numeric_limits<unsigned int>::max()) std::abort();

  thread_local ThreadScratch local;
  hs_scratch_t* scratch = scratch_for(local, database_.get(), serial_);
  local.raw.clear();
  local.last.assign(rules_.size(), 0);
  if (hs_scan(database_.get(), text.data(), static_cast<unsigned int>(text.size()), 0, scratch,
              on_match, &local) != HS_SUCCESS) {
    std::abort();  // only a misused scratch or database can fail here
  }
  if (local.raw.empty()) return {};

  join_per_rule(local.raw);
  if (matches != nullptr) matches->assign(local.raw.begin(), local.raw.end());
  std::vector<Finding> secrets;
  for (const Finding& match : local.raw) {
    const Rule& rule = rules_[match.rule];
    if (auto secret = secret_in_match(rule, text, {match.begin, match.end})) {
      secrets.push_back({secret->begin, secret->end, match.rule});
    }
  }
  return leftmost_longest(std::move(secrets));
}

}  // namespace quorvane::guard
