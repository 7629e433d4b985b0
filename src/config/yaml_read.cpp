// Reading typed values out of libfyaml nodes, and walking mappings with their
// merge keys expanded, for the configuration reader.

#include "config/yaml_read.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "config/yaml_scalar.hpp"

namespace quorvane::config::yaml {

namespace {

// How deep mappings merged with `<<` may nest inside each other.
constexpr int kMaxMergeDepth = 64;

// A null node gets the same wording that describe_scalar gives a plain null, so an absent value
// and `~` read alike in an error. Callers resolve aliases first; otherwise the anchor name would
// be described as text.
std::string describe(fy_node* node) {
  if (node == nullptr) return "unit value";
  switch (fy_node_get_type(node)) {
    case FYNT_SEQUENCE:
      return "sequence";
    case FYNT_MAPPING:
      return "map";
    default:
      return describe_scalar(scalar_text(node), is_plain(node));
  }
}

// Null counts as a scalar, matching is_plain, so an absent value reaches the readers as empty
// plain text and each decides there whether that is acceptable.
bool is_scalar(fy_node* node) { return node == nullptr || fy_node_get_type(node) == FYNT_SCALAR; }

// Separates two failures: text that is no integer is an invalid type, while an integer outside U
// is an invalid value. For u8, `255` is stored, `256` and `-1` are invalid values, and a quoted
// "5" is an invalid type. `out` changes only on success.
template <class U>
Result read_unsigned(fy_node* node, const Place& place, U& out, std::string_view type_name) {
  if (!is_scalar(node) || !is_plain(node)) return invalid_type(place, node, type_name);
  const std::string_view text = scalar_text(node);
  const auto integer = parse_integer(text);
  if (!integer) return invalid_type(place, node, type_name);
  // too_large has to be tested as well as the magnitude, which is meaningless once that flag is
  // set. `-0` passes because parse_integer clears its sign.
  if (integer->negative || integer->too_large ||
      integer->magnitude > std::numeric_limits<U>::max()) {
    return std::unexpected(error_at(place, "invalid value: integer `" + std::string(text) +
                                               "`, expected " + std::string(type_name)));
  }
  out = static_cast<U>(integer->magnitude);
  return {};
}

// Only a bare `<<` merges. Quoted, tagged !!str or reached through an alias, it is an ordinary
// key.
bool is_merge_key(fy_node* key) {
  return key != nullptr && !fy_node_is_alias(key) && is_plain(key) &&
         fy_node_get_type(key) == FYNT_SCALAR && scalar_text(key) == "<<";
}

// The mappings named by the value of a `<<` key: one mapping or a sequence of them.
Result collect_merge_sources(fy_node* value, const Place& place, std::vector<fy_node*>& sources) {
  // The usual form `<<: *base` holds an alias, so the type can be judged only after resolving it.
  auto target = deref(value, place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target != nullptr && fy_node_get_type(*target) == FYNT_MAPPING) {
    sources.push_back(*target);
    return {};
  }
  // An empty `<<:` is an error here, unlike an empty list value, which reads as an empty list.
  if (*target == nullptr || fy_node_get_type(*target) != FYNT_SEQUENCE) {
    return invalid_type(place, *target, "a mapping or a sequence of mappings to merge");
  }
  void* iter = nullptr;
  for (fy_node* item = nullptr; (item = fy_node_sequence_iterate(*target, &iter)) != nullptr;) {
    auto source = deref(item, place);
    if (!source) return std::unexpected(std::move(source.error()));
    if (*source == nullptr || fy_node_get_type(*source) != FYNT_MAPPING) {
      return invalid_type(place, *source, "a mapping to merge");
    }
    // Order is kept because it decides precedence. Repeats are allowed in; walk_entries drops them
    // through its `walked` set.
    sources.push_back(*source);
  }
  return {};
}

// Works in two passes: the mapping's own entries are visited while merge sources are only
// gathered, then each source is walked recursively. So `{<<: *a, x: 1}` reports x = 1 before
// anything from a, though `<<` is written first. A source's own merges are finished before the
// next source starts.
Result walk_entries(fy_node* mapping, const Place& place, const EntryVisitor& visit,
                    std::unordered_set<fy_node*>& walked, int depth) {
  // The outer mapping has depth 0, so 64 nested merges pass and the 65th fails. Cycles are already
  // cut by `walked`; this bounds the recursion on long chains.
  if (depth > kMaxMergeDepth)
    return std::unexpected(error_at(place, "merge keys nested too deeply"));
  std::vector<fy_node*> sources;
  void* iter = nullptr;
  for (fy_node_pair* pair = nullptr; (pair = fy_node_mapping_iterate(mapping, &iter)) != nullptr;) {
    fy_node* key = fy_node_pair_key(pair);
    fy_node* value = fy_node_pair_value(pair);
    if (is_merge_key(key)) {
      // Merged keys belong to the same setting, so the path stays that of the mapping and only the
      // mark moves to the `<<` entry.
      if (auto merge = collect_merge_sources(value, place_of(place.path, value, key), sources);
          !merge) {
        return merge;
      }
      continue;
    }
    // A key may itself be an alias; its target supplies the text to match.
    auto key_target = deref(key, place_of(place.path, key, nullptr));
    if (!key_target) return std::unexpected(std::move(key_target.error()));
    if (*key_target == nullptr || fy_node_get_type(*key_target) != FYNT_SCALAR)
      continue;  // never a known key
    // The visitor receives the resolved key text but the value node as written, so it must deref
    // the value itself. Its first error ends the whole walk.
    if (auto visited = visit(scalar_text(*key_target), key, value); !visited) return visited;
  }
  for (fy_node* source : sources) {
    // A mapping reached a second time could add only keys already visited, which lose anyway.
    // Skipping it also ends merges that lead back to themselves.
    if (!walked.insert(source).second) continue;
    if (auto merged = walk_entries(source, place, visit, walked, depth + 1); !merged) return merged;
  }
  return {};
}

}  // namespace

Place place_of(std::string path, fy_node* value, fy_node* key) {
  std::optional<Mark> mark = value != nullptr ? mark_of(value) : std::nullopt;
  if (!mark && key != nullptr) mark = mark_of(key);
  return {std::move(path), mark};
}

YamlError error_at(const Place& place, std::string_view what) {
  std::string message;
  if (!place.path.empty()) message += place.path + ": ";
  message += what;
  if (place.mark) {
    message += " at line " + std::to_string(place.mark->line) + " column " +
               std::to_string(place.mark->column);
  }
  return YamlError{std::move(message)};
}

std::unexpected<YamlError> invalid_type(const Place& place, fy_node* node,
                                        std::string_view expected) {
  return std::unexpected(
      error_at(place, "invalid type: " + describe(node) + ", expected " + std::string(expected)));
}

// The node an alias stands for; the node itself when it is no alias.
std::expected<fy_node*, YamlError> deref(fy_node* node, const Place& place) {
  // Unlike resolve(), a failed lookup becomes an error here, so a null result can only mean that
  // the node passed in was null.
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  fy_node* target = fy_node_resolve_alias(node);
  if (target == nullptr) {
    return std::unexpected(
        error_at(place, "unknown anchor `" + std::string(scalar_text(node)) + "`"));
  }
  return target;
}

// The scalar's kind is ignored on purpose: `5`, `true` and `~` are stored as those very
// characters, and a null node as an empty string.
Result read_value(fy_node* node, const Place& place, std::string& out) {
  if (!is_scalar(node)) return invalid_type(place, node, "a string");
  out = node != nullptr ? std::string(scalar_text(node)) : std::string();
  return {};
}

Result read_value(fy_node* node, const Place& place, std::optional<std::string>& out) {
  // Must come before the string reader, which would store `~` as text. A quoted "" is not null and
  // yields a present, empty string.
  if (is_null(node)) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto read = read_value(node, place, text); !read) return read;
  out = std::move(text);
  return {};
}

// A sequence of texts; an empty value is an empty list.
Result read_value(fy_node* node, const Place& place, std::vector<std::string>& out) {
  // Clearing first means a failed read leaves just the items that preceded the bad one.
  out.clear();
  if (is_null(node)) return {};
  if (fy_node_get_type(node) != FYNT_SEQUENCE) return invalid_type(place, node, "a sequence");
  void* iter = nullptr;
  for (fy_node* item = nullptr; (item = fy_node_sequence_iterate(node, &iter)) != nullptr;) {
    // Each finished item adds one element, so out.size() is the index of the current item, giving
    // paths such as `name[0]`.
    Place item_place = place_of(place.path + "[" + std::to_string(out.size()) + "]", item, nullptr);
    if (!item_place.mark) item_place.mark = place.mark;
    auto target = deref(item, item_place);
    if (!target) return std::unexpected(std::move(target.error()));
    std::string text;
    if (auto read = read_value(*target, item_place, text); !read) return read;
    out.push_back(std::move(text));
  }
  return {};
}

Result read_value(fy_node* node, const Place& place, std::uint64_t& out) {
  return read_unsigned(node, place, out, "u64");
}
Result read_value(fy_node* node, const Place& place, std::uint32_t& out) {
  return read_unsigned(node, place, out, "u32");
}
Result read_value(fy_node* node, const Place& place, std::uint8_t& out) {
  return read_unsigned(node, place, out, "u8");
}

// Any core-schema number, integers included (1 reads as 1.0).
Result read_value(fy_node* node, const Place& place, float& out) {
  if (!is_scalar(node) || !is_plain(node)) return invalid_type(place, node, "f32");
  const auto value = parse_float(scalar_text(node));
  if (!value) return invalid_type(place, node, "f32");
  double number = *value;
  // Beyond the float range the conversion itself would be undefined: saturate.
  if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
    // 1e39 becomes infinity and -1e39 minus infinity. Infinities and NaN skip this step and are
    // cast directly.
    number = std::copysign(std::numeric_limits<double>::infinity(), number);
  }
  out = static_cast<float>(number);
  return {};
}

Result read_value(fy_node* node, const Place& place, bool& out) {
  if (!is_scalar(node) || !is_plain(node)) return invalid_type(place, node, "a boolean");
  const auto value = parse_bool(scalar_text(node));
  if (!value) return invalid_type(place, node, "a boolean");
  out = *value;
  return {};
}

// The visitor can meet the same key again through a merge and has to ignore the repeats itself.
// Seeding `walked` with the starting mapping keeps a merge that leads back to it from visiting its
// entries twice.
Result for_each_entry(fy_node* mapping, const Place& place, const EntryVisitor& visit) {
  std::unordered_set<fy_node*> walked{mapping};
  return walk_entries(mapping, place, visit, walked, 0);
}

}  // namespace quorvane::config::yaml
