#pragma once
// Typed values out of libfyaml nodes and merge-aware mapping walks, with the
// reading errors ("llm.top-k: invalid value: integer `-1`, expected u32 at
// line 4 column 10"). Internal to the config module.

#include <libfyaml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_document.hpp"
#include "error/yaml_error.hpp"

namespace quorvane::config::yaml {

using Result = std::expected<void, YamlError>;

// Where a value sits, for error texts: its setting path and the nearest mark.
struct Place {
  std::string path;  // "llm.top-k"; empty for the root
  std::optional<Mark> mark;
};

// The place of `value`, falling back to the mark of its key when the value has
// none (collections and empty scalars).
Place place_of(std::string path, fy_node* value, fy_node* key);

// "path: what at line L column C" (path and position when known).
YamlError error_at(const Place& place, std::string_view what);

// "invalid type: <what the node is>, expected <expected>".
std::unexpected<YamlError> invalid_type(const Place& place, fy_node* node,
                                        std::string_view expected);

// The node an alias stands for; the node itself when it is no alias.
std::expected<fy_node*, YamlError> deref(fy_node* node, const Place& place);

// One reader per member type. Texts take any scalar verbatim; the optional text
// is absent for a null; lists are sequences of scalars (an empty value is an
// empty list); unsigned integers reject negative and out-of-range values;
// floats accept any core-schema number; booleans are true/false spellings.
Result read_value(fy_node* node, const Place& place, std::string& out);
Result read_value(fy_node* node, const Place& place, std::optional<std::string>& out);
Result read_value(fy_node* node, const Place& place, std::vector<std::string>& out);
Result read_value(fy_node* node, const Place& place, std::uint64_t& out);
Result read_value(fy_node* node, const Place& place, std::uint32_t& out);
Result read_value(fy_node* node, const Place& place, std::uint8_t& out);
Result read_value(fy_node* node, const Place& place, float& out);
Result read_value(fy_node* node, const Place& place, bool& out);
// The guard's rule selection: the plain scalar `default` (or null) for every
// built-in rule, or a sequence of rule ids.
Result read_value(fy_node* node, const Place& place, std::optional<std::vector<std::string>>& out);
// The guard's extra patterns: a sequence of {id, regex} mappings.
Result read_value(fy_node* node, const Place& place, std::vector<GuardPattern>& out);

// Called with the key text, the key node and the value node of one entry.
using EntryVisitor = std::function<Result(std::string_view, fy_node*, fy_node*)>;

// Visits each entry with a scalar key: the mapping's own entries first, then
// those of the mappings merged in with `<<`, in order. The first occurrence of
// a key is therefore the one that counts (explicit keys win over merged ones,
// earlier merges over later). Every merged mapping is walked at most once.
Result for_each_entry(fy_node* mapping, const Place& place, const EntryVisitor& visit);

}  // namespace quorvane::config::yaml
