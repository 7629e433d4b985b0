// Readers for the two composite values of the guard section: the rule selection
// (`default` or a list of ids) and the list of extra {id, regex} patterns.

#include <array>

#include "config/yaml_read.hpp"
#include "config/yaml_scalar.hpp"

namespace quorvane::config::yaml {

namespace {

// The place of a sequence item; an item without a mark of its own takes the list's.
Place item_place(const Place& list, std::size_t index, fy_node* item) {
  // A mapping has no mark of its own, so an error about a whole pattern, such as a missing field,
  // points at the list's mark while the index in the path tells which item it was.
  Place place = place_of(list.path + "[" + std::to_string(index) + "]", item, nullptr);
  if (!place.mark) place.mark = list.mark;
  return place;
}

Result read_pattern(fy_node* node, const Place& place, GuardPattern& out) {
  if (node == nullptr || fy_node_get_type(node) != FYNT_MAPPING) {
    return invalid_type(place, node, "a mapping with `id` and `regex`");
  }
  std::array<bool, 2> seen{};
  auto read = for_each_entry(node, place, [&](std::string_view key, fy_node* key_node,
                                              fy_node* value) -> Result {
    // Slot 0 is `id`, slot 1 is `regex`, and seen.size(), here 2, stands for any other key.
    const std::size_t slot = key == "id" ? 0 : key == "regex" ? 1 : seen.size();
    // Own entries arrive before merged ones, so keeping the first occurrence lets an item override
    // the `id` or `regex` it merges in. Returning success merely moves on to the next entry.
    if (slot == seen.size() || seen[slot]) return {};  // unknown or merged-over keys
    // Set before the value is read, so a key with an empty value counts as present.
    seen[slot] = true;
    const Place value_place = place_of(place.path + "." + std::string(key), value, key_node);
    auto target = deref(value, value_place);
    if (!target) return std::unexpected(std::move(target.error()));
    return read_value(*target, value_place, slot == 0 ? out.id : out.regex);
  });
  if (!read) return read;
  // With both fields missing, only `id` is reported.
  if (!seen[0]) return std::unexpected(error_at(place, "missing field `id`"));
  if (!seen[1]) return std::unexpected(error_at(place, "missing field `regex`"));
  return {};
}

}  // namespace

Result read_value(fy_node* node, const Place& place, std::optional<std::vector<std::string>>& out) {
  // is_null also catches a null node, so the type query after it gets a real one. A quoted
  // "default" is not accepted and ends in the type error below.
  if (is_null(node) || (fy_node_get_type(node) == FYNT_SCALAR && is_plain(node) &&
                        scalar_text(node) == "default")) {
    out.reset();
    return {};
  }
  if (fy_node_get_type(node) != FYNT_SEQUENCE) {
    return invalid_type(place, node, "`default` or a sequence of rule ids");
  }
  // Read into a local so that a failure leaves `out` as it was. `[]` produces a present but empty
  // list, which differs from the absent value set for `default`.
  std::vector<std::string> ids;
  if (auto read = read_value(node, place, ids); !read) return read;
  out = std::move(ids);
  return {};
}

Result read_value(fy_node* node, const Place& place, std::vector<GuardPattern>& out) {
  out.clear();
  if (is_null(node)) return {};
  if (fy_node_get_type(node) != FYNT_SEQUENCE) return invalid_type(place, node, "a sequence");
  void* iter = nullptr;
  for (fy_node* item = nullptr; (item = fy_node_sequence_iterate(node, &iter)) != nullptr;) {
    const Place place_of_item = item_place(place, out.size(), item);
    auto target = deref(item, place_of_item);
    if (!target) return std::unexpected(std::move(target.error()));
    // Each item starts from a fresh pattern and is appended only when complete, which also keeps
    // out.size() equal to the item's index.
    GuardPattern pattern;
    if (auto read = read_pattern(*target, place_of_item, pattern); !read) return read;
    out.push_back(std::move(pattern));
  }
  return {};
}

}  // namespace quorvane::config::yaml
