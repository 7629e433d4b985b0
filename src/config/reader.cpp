// Typed reading of a YAML text into Config: the section and key tables, merge
// keys, and the reading errors ("llm.top-k: invalid value: integer `-1`,
// expected u32 at line 4 column 10").

#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <variant>

#include "config/config.hpp"
#include "config/yaml_document.hpp"
#include "config/yaml_scalar.hpp"

namespace quorvane::config {

namespace {

using Result = std::expected<void, YamlError>;

// How deep mappings merged with `<<` may nest inside each other.
constexpr int kMaxMergeDepth = 64;

// Where a value sits, for error texts: its setting path and the nearest mark.
struct Place {
  std::string path;  // "llm.top-k"; empty for the root
  std::optional<yaml::Mark> mark;
};

Place place_of(std::string path, fy_node* value, fy_node* key) {
  std::optional<yaml::Mark> mark = value != nullptr ? yaml::mark_of(value) : std::nullopt;
  if (!mark && key != nullptr) mark = yaml::mark_of(key);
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

std::string describe(fy_node* node) {
  if (node == nullptr) return "unit value";
  switch (fy_node_get_type(node)) {
    case FYNT_SEQUENCE: return "sequence";
    case FYNT_MAPPING: return "map";
    default: return yaml::describe_scalar(yaml::scalar_text(node), yaml::is_plain(node));
  }
}

std::unexpected<YamlError> invalid_type(const Place& place, fy_node* node, std::string_view expected) {
  return std::unexpected(
      error_at(place, "invalid type: " + describe(node) + ", expected " + std::string(expected)));
}

bool is_scalar(fy_node* node) { return node == nullptr || fy_node_get_type(node) == FYNT_SCALAR; }

// The node an alias stands for; the node itself when it is no alias.
std::expected<fy_node*, YamlError> deref(fy_node* node, const Place& place) {
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  fy_node* target = fy_node_resolve_alias(node);
  if (target == nullptr) {
    return std::unexpected(
        error_at(place, "unknown anchor `" + std::string(yaml::scalar_text(node)) + "`"));
  }
  return target;
}

// --- values ------------------------------------------------------------------

Result read_value(fy_node* node, const Place& place, std::string& out) {
  if (!is_scalar(node)) return invalid_type(place, node, "a string");
  out = node != nullptr ? std::string(yaml::scalar_text(node)) : std::string();
  return {};
}

Result read_value(fy_node* node, const Place& place, std::optional<std::string>& out) {
  if (yaml::is_null(node)) {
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
  out.clear();
  if (yaml::is_null(node)) return {};
  if (fy_node_get_type(node) != FYNT_SEQUENCE) return invalid_type(place, node, "a sequence");
  void* iter = nullptr;
  for (fy_node* item = nullptr; (item = fy_node_sequence_iterate(node, &iter)) != nullptr;) {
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

template <class U>
Result read_unsigned(fy_node* node, const Place& place, U& out, std::string_view type_name) {
  if (!is_scalar(node) || !yaml::is_plain(node)) return invalid_type(place, node, type_name);
  const std::string_view text = yaml::scalar_text(node);
  const auto integer = yaml::parse_integer(text);
  if (!integer) return invalid_type(place, node, type_name);
  if (integer->negative || integer->too_large || integer->magnitude > std::numeric_limits<U>::max()) {
    return std::unexpected(error_at(
        place, "invalid value: integer `" + std::string(text) + "`, expected " + std::string(type_name)));
  }
  out = static_cast<U>(integer->magnitude);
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
  if (!is_scalar(node) || !yaml::is_plain(node)) return invalid_type(place, node, "f32");
  const auto value = yaml::parse_float(yaml::scalar_text(node));
  if (!value) return invalid_type(place, node, "f32");
  double number = *value;
  // Beyond the float range the conversion itself would be undefined: saturate.
  if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
    number = std::copysign(std::numeric_limits<double>::infinity(), number);
  }
  out = static_cast<float>(number);
  return {};
}

Result read_value(fy_node* node, const Place& place, bool& out) {
  if (!is_scalar(node) || !yaml::is_plain(node)) return invalid_type(place, node, "a boolean");
  const auto value = yaml::parse_bool(yaml::scalar_text(node));
  if (!value) return invalid_type(place, node, "a boolean");
  out = *value;
  return {};
}

// --- mappings and merge keys -------------------------------------------------

bool is_merge_key(fy_node* key) {
  return key != nullptr && !fy_node_is_alias(key) && yaml::is_plain(key) &&
         fy_node_get_type(key) == FYNT_SCALAR && yaml::scalar_text(key) == "<<";
}

// The mappings named by the value of a `<<` key: one mapping or a sequence of them.
Result collect_merge_sources(fy_node* value, const Place& place, std::vector<fy_node*>& sources) {
  auto target = deref(value, place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target != nullptr && fy_node_get_type(*target) == FYNT_MAPPING) {
    sources.push_back(*target);
    return {};
  }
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
    sources.push_back(*source);
  }
  return {};
}

// Calls visit(key_text, key_node, value_node) for each entry with a scalar key:
// the mapping's own entries first, then those of the mappings merged in with
// `<<`, in order. The first occurrence of a key is therefore the one that counts
// (explicit keys win over merged ones, earlier merges over later). Every merged
// mapping is walked at most once, which keeps repeated aliases cheap.
template <class Visit>
Result walk_entries(fy_node* mapping, const Place& place, Visit& visit,
                    std::unordered_set<fy_node*>& walked, int depth) {
  if (depth > kMaxMergeDepth) return std::unexpected(error_at(place, "merge keys nested too deeply"));
  std::vector<fy_node*> sources;
  void* iter = nullptr;
  for (fy_node_pair* pair = nullptr; (pair = fy_node_mapping_iterate(mapping, &iter)) != nullptr;) {
    fy_node* key = fy_node_pair_key(pair);
    fy_node* value = fy_node_pair_value(pair);
    if (is_merge_key(key)) {
      if (auto merge = collect_merge_sources(value, place_of(place.path, value, key), sources); !merge) {
        return merge;
      }
      continue;
    }
    auto key_target = deref(key, place_of(place.path, key, nullptr));
    if (!key_target) return std::unexpected(std::move(key_target.error()));
    if (*key_target == nullptr || fy_node_get_type(*key_target) != FYNT_SCALAR) continue;  // never a known key
    if (auto visited = visit(yaml::scalar_text(*key_target), key, value); !visited) return visited;
  }
  for (fy_node* source : sources) {
    if (!walked.insert(source).second) continue;
    if (auto merged = walk_entries(source, place, visit, walked, depth + 1); !merged) return merged;
  }
  return {};
}

template <class Visit>
Result for_each_entry(fy_node* mapping, const Place& place, Visit visit) {
  std::unordered_set<fy_node*> walked{mapping};
  return walk_entries(mapping, place, visit, walked, 0);
}

// --- records -------------------------------------------------------------------

template <class Rec>
using Member = std::variant<std::string Rec::*, std::optional<std::string> Rec::*,
                            std::vector<std::string> Rec::*, std::uint64_t Rec::*,
                            std::uint32_t Rec::*, std::uint8_t Rec::*, float Rec::*, bool Rec::*>;

// One key of a section and the record member it fills.
template <class Rec>
struct Field {
  std::string_view key;
  Member<Rec> member;
};

using S = ServerConfig;
const std::array<Field<S>, 4> kServerFields{{
    {"bind", &S::bind},
    {"upstream-url", &S::upstream_url},
    {"upstream-timeout-secs", &S::upstream_timeout_secs},
    {"sanitize-tools", &S::sanitize_tools},
}};

using L = LlmConfig;
const std::array<Field<L>, 8> kLlmFields{{
    {"endpoint", &L::endpoint},
    {"model", &L::model},
    {"max-context", &L::max_context},
    {"temperature", &L::temperature},
    {"top-p", &L::top_p},
    {"top-k", &L::top_k},
    {"repeat-penalty", &L::repeat_penalty},
    {"timeout-secs", &L::timeout_secs},
}};

using R = RoutingConfig;
const std::array<Field<R>, 4> kRoutingFields{{
    {"local-only-intents", &R::local_only_intents},
    {"remote-only-intents", &R::remote_only_intents},
    {"confidence-threshold", &R::confidence_threshold},
    {"uncertain-fallback-to-remote", &R::uncertain_fallback_to_remote},
}};

using T = TextCompressionConfig;
const std::array<Field<T>, 5> kTextCompressionFields{{
    {"max-files-in-listing", &T::max_files_in_listing},
    {"max-lines-per-file", &T::max_lines_per_file},
    {"max-diff-hunks", &T::max_diff_hunks},
    {"include-file-sizes", &T::include_file_sizes},
    {"include-timestamps", &T::include_timestamps},
}};

using I = ImagePipelineConfig;
const std::array<Field<I>, 10> kImagePipelineFields{{
    {"enabled", &I::enabled},
    {"max-dimension", &I::max_dimension},
    {"jpeg-quality", &I::jpeg_quality},
    {"strip-metadata", &I::strip_metadata},
    {"ocr-engine", &I::ocr_engine},
    {"ocr-fallback-threshold", &I::ocr_fallback_threshold},
    {"vision-caption-max-tokens", &I::vision_caption_max_tokens},
    {"drop-decorative", &I::drop_decorative},
    {"allowed-extensions", &I::allowed_extensions},
    {"ignored-directories", &I::ignored_directories},
}};

using X = ToolExecutionConfig;
const std::array<Field<X>, 5> kToolExecutionFields{{
    {"enabled", &X::enabled},
    {"allowed-commands", &X::allowed_commands},
    {"command-timeout-sec", &X::command_timeout_sec},  // singular "sec"
    {"max-output-bytes", &X::max_output_bytes},
    {"require-confirmation-for", &X::require_confirmation_for},
}};

using C = CacheConfig;
const std::array<Field<C>, 5> kCacheFields{{
    {"enabled", &C::enabled},
    {"ttl-minutes", &C::ttl_minutes},
    {"similarity-threshold", &C::similarity_threshold},
    {"image-hash-cache", &C::image_hash_cache},
    {"cache-dir", &C::cache_dir},
}};

using G = LoggingConfig;
const std::array<Field<G>, 4> kLoggingFields{{
    {"level", &G::level},
    {"format", &G::format},
    {"file", &G::file},
    {"include-request-id", &G::include_request_id},
}};

const auto& fields_of(const ServerConfig&) { return kServerFields; }
const auto& fields_of(const LlmConfig&) { return kLlmFields; }
const auto& fields_of(const RoutingConfig&) { return kRoutingFields; }
const auto& fields_of(const TextCompressionConfig&) { return kTextCompressionFields; }
const auto& fields_of(const ImagePipelineConfig&) { return kImagePipelineFields; }
const auto& fields_of(const ToolExecutionConfig&) { return kToolExecutionFields; }
const auto& fields_of(const CacheConfig&) { return kCacheFields; }
const auto& fields_of(const LoggingConfig&) { return kLoggingFields; }

// A section that is written out starts from the key defaults.
template <class Record>
Record key_defaults() {
  if constexpr (requires { Record::key_defaults(); }) {
    return Record::key_defaults();
  } else {
    return Record{};
  }
}

// Reads a section value: a mapping, or an empty value read as an empty mapping.
template <class Record>
Result read_section(fy_node* value, const Place& place, std::string_view section,
                    std::string_view type_name, Record& record) {
  record = key_defaults<Record>();
  auto target = deref(value, place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (yaml::is_null(*target)) return {};
  if (fy_node_get_type(*target) != FYNT_MAPPING) return invalid_type(place, *target, type_name);

  const auto& fields = fields_of(record);
  std::bitset<16> seen;
  return for_each_entry(*target, place, [&](std::string_view key, fy_node* key_node, fy_node* field_value) -> Result {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return {};  // a merged entry the mapping already set
      seen[i] = true;
      const Place field_place = place_of(std::string(section) + "." + std::string(key), field_value, key_node);
      auto field_target = deref(field_value, field_place);
      if (!field_target) return std::unexpected(std::move(field_target.error()));
      return std::visit([&](auto member) { return read_value(*field_target, field_place, record.*member); },
                        fields[i].member);
    }
    return {};  // unknown keys are skipped with their values
  });
}

using SectionMember =
    std::variant<ServerConfig Config::*, LlmConfig Config::*, RoutingConfig Config::*,
                 TextCompressionConfig Config::*, ImagePipelineConfig Config::*,
                 ToolExecutionConfig Config::*, CacheConfig Config::*, LoggingConfig Config::*>;

struct Section {
  std::string_view key;
  std::string_view type_name;  // names the expected kind in errors
  SectionMember member;
};

const std::array<Section, 8> kSections{{
    {"server", "struct ServerConfig", &Config::server},
    {"llm", "struct LlmConfig", &Config::llm},
    {"routing", "struct RoutingConfig", &Config::routing},
    {"text-compression", "struct TextCompressionConfig", &Config::text_compression},
    {"image-pipeline", "struct ImagePipelineConfig", &Config::image_pipeline},
    {"tool-execution", "struct ToolExecutionConfig", &Config::tool_execution},
    {"cache", "struct CacheConfig", &Config::cache},
    {"logging", "struct LoggingConfig", &Config::logging},
}};

Result read_root(fy_node* root, Config& config) {
  const Place root_place = place_of("", root, nullptr);
  auto target = deref(root, root_place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (yaml::is_null(*target)) return {};  // "~" or a bare "---": all defaults
  if (fy_node_get_type(*target) != FYNT_MAPPING) return invalid_type(root_place, *target, "struct Config");

  std::bitset<kSections.size()> seen;
  return for_each_entry(*target, root_place, [&](std::string_view key, fy_node* key_node, fy_node* value) -> Result {
    for (std::size_t i = 0; i < kSections.size(); ++i) {
      const Section& section = kSections[i];
      if (section.key != key) continue;
      if (seen[i]) return {};
      seen[i] = true;
      const Place place = place_of(std::string(key), value, key_node);
      return std::visit([&](auto member) { return read_section(value, place, key, section.type_name, config.*member); },
                        section.member);
    }
    return {};
  });
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  if (!yaml::is_valid_utf8(text)) {
    return std::unexpected(ConfigError::parse(YamlError{"the YAML text is not valid UTF-8"}));
  }
  yaml::Document document;
  if (auto loaded = document.load(text); !loaded) {
    return std::unexpected(ConfigError::parse(std::move(loaded.error())));
  }
  Config config;
  // An empty text (no document, or only comments) reads as the all-defaults configuration.
  if (fy_node* root = document.root(); root != nullptr) {
    if (auto read = read_root(root, config); !read) {
      return std::unexpected(ConfigError::parse(std::move(read.error())));
    }
  }
  return config;
}

}  // namespace quorvane::config
