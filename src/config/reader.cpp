// Typed reading of a YAML text into Config: the section and key tables and
// the record layer on top of the node readers of yaml_read.hpp.

#include <array>
#include <bitset>
#include <variant>

#include "config/config.hpp"
#include "config/yaml_document.hpp"
#include "config/yaml_read.hpp"
#include "text/utf8.hpp"

namespace quorvane::config {

namespace {

using yaml::deref;
using yaml::for_each_entry;
using yaml::invalid_type;
using yaml::Place;
using yaml::place_of;
using yaml::read_value;
using yaml::Result;
using text::is_valid_utf8;

// --- records -------------------------------------------------------------------

template <class Rec>
using Member = std::variant<std::string Rec::*, std::optional<std::string> Rec::*,
                            std::vector<std::string> Rec::*,
                            std::optional<std::vector<std::string>> Rec::*,
                            std::vector<GuardPattern> Rec::*, std::uint64_t Rec::*,
                            std::uint32_t Rec::*, std::uint8_t Rec::*, float Rec::*, bool Rec::*>;

// One key of a section and the record member it fills.
template <class Rec>
struct Field {
  // Spelled as in the YAML file, with hyphens, and compared exactly: "upstream_url" does not match
  // "upstream-url". Validation messages use the underscore spelling instead.
  std::string_view key;
  // A pointer to member whose type tells read_section which read_value overload to call. A record
  // member of a new type needs an alternative in Member and a matching reader.
  Member<Rec> member;
};

using S = ServerConfig;
// The array size must equal the number of entries. Too many entries do not compile, but a size
// that is too large compiles and leaves a Field with an empty key and a null member pointer. A
// member missing from its table can't be set from a file, because its key is skipped as unknown.
const std::array<Field<S>, 11> kServerFields{{
    {"bind", &S::bind},
    {"upstream-url", &S::upstream_url},
    {"upstream-timeout-secs", &S::upstream_timeout_secs},
    {"sanitize-tools", &S::sanitize_tools},
    {"header-timeout-secs", &S::header_timeout_secs},
    {"idle-timeout-secs", &S::idle_timeout_secs},
    {"send-timeout-secs", &S::send_timeout_secs},
    {"metrics", &S::metrics},
    {"max-inflight-body-mb", &S::max_inflight_body_mb},
    {"max-connections", &S::max_connections},
    {"allowed-hosts", &S::allowed_hosts},
}};

using L = LlmConfig;
// Nearly all the time limits here are counted in seconds; the stream classification limit is in
// milliseconds, as its key says.
const std::array<Field<L>, 13> kLlmFields{{
    {"endpoint", &L::endpoint},
    {"model", &L::model},
    {"max-context", &L::max_context},
    {"temperature", &L::temperature},
    {"top-p", &L::top_p},
    {"top-k", &L::top_k},
    {"repeat-penalty", &L::repeat_penalty},
    {"timeout-secs", &L::timeout_secs},
    {"skip-after-failure-secs", &L::skip_after_failure_secs},
    {"reuse-classification-secs", &L::reuse_classification_secs},
    {"answer-model", &L::answer_model},
    {"answer-timeout-secs", &L::answer_timeout_secs},
    {"stream-classify-timeout-ms", &L::stream_classify_timeout_ms},
}};

using R = RoutingConfig;
// A written-out section that leaves out the two intent keys gets empty lists, not the SHELL, META,
// ARCHITECTURE and EXPLORATION of the section default.
const std::array<Field<R>, 7> kRoutingFields{{
    {"local-only-intents", &R::local_only_intents},
    {"remote-only-intents", &R::remote_only_intents},
    {"confidence-threshold", &R::confidence_threshold},
    {"uncertain-fallback-to-remote", &R::uncertain_fallback_to_remote},
    {"local-answers", &R::local_answers},
    {"route-streams", &R::route_streams},
    {"stream-classifier", &R::stream_classifier},
}};

using T = TextCompressionConfig;
// strategy and roles are read as free text here; their permitted values are enforced later by
// Config::validate.
const std::array<Field<T>, 7> kTextCompressionFields{{
    {"max-files-in-listing", &T::max_files_in_listing},
    {"max-lines-per-file", &T::max_lines_per_file},
    {"max-diff-hunks", &T::max_diff_hunks},
    {"include-file-sizes", &T::include_file_sizes},
    {"include-timestamps", &T::include_timestamps},
    {"strategy", &T::strategy},
    {"roles", &T::roles},
}};

using I = ImagePipelineConfig;
// The integer members differ in width: jpeg-quality fills 8 bits, max-dimension and
// vision-caption-max-tokens 32, so each goes to the read_value overload for its own type.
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
// Leaving out require-confirmation-for in a written-out section gives an empty list, whereas a
// file without the section keeps "rm".
const std::array<Field<X>, 5> kToolExecutionFields{{
    {"enabled", &X::enabled},
    {"allowed-commands", &X::allowed_commands},
    {"command-timeout-sec", &X::command_timeout_sec},  // singular "sec"
    {"max-output-bytes", &X::max_output_bytes},
    {"require-confirmation-for", &X::require_confirmation_for},
}};

using C = CacheConfig;
// Every key is read whatever responses says, so a setting that only the semantic mode uses may
// stand in the file while that mode is off.
const std::array<Field<C>, 11> kCacheFields{{
    {"enabled", &C::enabled},
    {"ttl-minutes", &C::ttl_minutes},
    {"similarity-threshold", &C::similarity_threshold},
    {"image-hash-cache", &C::image_hash_cache},
    {"cache-dir", &C::cache_dir},
    {"responses", &C::responses},
    {"backend", &C::backend},
    {"redis-url", &C::redis_url},
    {"max-size-mb", &C::max_size_mb},
    {"embeddings-endpoint", &C::embeddings_endpoint},
    {"embeddings-model", &C::embeddings_model},
}};

using G = LoggingConfig;
// file fills an optional string, so a missing key stays distinct from one that was given a text.
const std::array<Field<G>, 4> kLoggingFields{{
    {"level", &G::level},
    {"format", &G::format},
    {"file", &G::file},
    {"include-request-id", &G::include_request_id},
}};

using K = CompatibilityConfig;
// Leaving out a header list keeps its default names; writing one replaces the whole list, as
// entries are not added to the defaults.
const std::array<Field<K>, 3> kCompatibilityFields{{
    {"mode", &K::mode},
    {"forward-request-headers", &K::forward_request_headers},
    {"return-response-headers", &K::return_response_headers},
}};

using D = GuardConfig;
// rules is an optional list: a missing key leaves it absent, which GuardConfig takes as every
// built-in rule, so absence must not be turned into an empty list.
const std::array<Field<D>, 3> kGuardFields{{
    {"secrets", &D::secrets},
    {"rules", &D::rules},
    {"extra-patterns", &D::extra_patterns},
}};

// The argument of these overloads is never read; its type alone picks the table at compile time,
// which lets read_section stay generic. A new section needs an overload here, an alternative in
// SectionMember and a row in kSections.
const auto& fields_of(const ServerConfig&) { return kServerFields; }
const auto& fields_of(const LlmConfig&) { return kLlmFields; }
const auto& fields_of(const RoutingConfig&) { return kRoutingFields; }
const auto& fields_of(const TextCompressionConfig&) { return kTextCompressionFields; }
const auto& fields_of(const ImagePipelineConfig&) { return kImagePipelineFields; }
const auto& fields_of(const ToolExecutionConfig&) { return kToolExecutionFields; }
const auto& fields_of(const CacheConfig&) { return kCacheFields; }
const auto& fields_of(const LoggingConfig&) { return kLoggingFields; }
const auto& fields_of(const CompatibilityConfig&) { return kCompatibilityFields; }
const auto& fields_of(const GuardConfig&) { return kGuardFields; }

// A section that is written out starts from the key defaults.
template <class Record>
Record key_defaults() {
  // Picks the record's own static key_defaults when it has one, as RoutingConfig and
  // ToolExecutionConfig do, and otherwise the plain member initialisers. A record that gains such
  // a function is picked up here without further changes.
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
  // Done before the value is looked at, so even a section with an empty value switches to the key
  // defaults: a bare "routing:" ends with empty intent lists, while a file that never mentions
  // routing keeps the filled ones.
  record = key_defaults<Record>();
  auto target = deref(value, place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (yaml::is_null(*target)) return {};
  // A scalar or a list where a mapping belongs is an error that names the expected record, not
  // something to skip.
  if (fy_node_get_type(*target) != FYNT_MAPPING) return invalid_type(place, *target, type_name);

  const auto& fields = fields_of(record);
  // Bit i stands for row i of the table. The longest table has 13 rows; one with more than 16
  // would need a wider bitset, since operator[] does not check its index.
  std::bitset<16> seen;
  return for_each_entry(
      *target, place, [&](std::string_view key, fy_node* key_node, fy_node* field_value) -> Result {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // A linear search is enough for tables this short, and it makes the order of the rows
          // irrelevant.
          if (fields[i].key != key) continue;
          if (seen[i]) return {};  // a merged entry the mapping already set
          seen[i] = true;
          // Names the field by its dotted path, such as "routing.local-answers", so that an error
          // points at the key within its section.
          const Place field_place =
              place_of(std::string(section) + "." + std::string(key), field_value, key_node);
          auto field_target = deref(field_value, field_place);
          if (!field_target) return std::unexpected(std::move(field_target.error()));
          // The variant's active alternative fixes the member's type, and with it the read_value
          // overload that writes straight into the record. A failure is returned as this entry's
          // result.
          return std::visit(
              [&](auto member) { return read_value(*field_target, field_place, record.*member); },
              fields[i].member);
        }
        return {};  // unknown keys are skipped with their values
      });
}

using SectionMember =
    std::variant<ServerConfig Config::*, LlmConfig Config::*, RoutingConfig Config::*,
                 TextCompressionConfig Config::*, ImagePipelineConfig Config::*,
                 ToolExecutionConfig Config::*, CacheConfig Config::*, LoggingConfig Config::*,
                 CompatibilityConfig Config::*, GuardConfig Config::*>;

// Ties a top-level key to the Config member it fills, in the same way that Field does one level
// down.
struct Section {
  std::string_view key;
  std::string_view type_name;  // names the expected kind in errors
  // Each alternative has a different record type, so visiting it instantiates read_section for
  // exactly that record.
  SectionMember member;
};

// Rows are found by key, so their order is free. The "struct ..." texts appear only in messages
// about a value of the wrong kind.
const std::array<Section, 10> kSections{{
    {"server", "struct ServerConfig", &Config::server},
    {"llm", "struct LlmConfig", &Config::llm},
    {"routing", "struct RoutingConfig", &Config::routing},
    {"text-compression", "struct TextCompressionConfig", &Config::text_compression},
    {"image-pipeline", "struct ImagePipelineConfig", &Config::image_pipeline},
    {"tool-execution", "struct ToolExecutionConfig", &Config::tool_execution},
    {"cache", "struct CacheConfig", &Config::cache},
    {"logging", "struct LoggingConfig", &Config::logging},
    {"compatibility", "struct CompatibilityConfig", &Config::compatibility},
    {"guard", "struct GuardConfig", &Config::guard},
}};

// Touches only the sections that the file names; the others keep the section defaults that config
// was constructed with.
Result read_root(fy_node* root, Config& config) {
  const Place root_place = place_of("", root, nullptr);
  auto target = deref(root, root_place);
  if (!target) return std::unexpected(std::move(target.error()));
  if (yaml::is_null(*target)) return {};  // "~" or a bare "---": all defaults
  if (fy_node_get_type(*target) != FYNT_MAPPING)
    return invalid_type(root_place, *target, "struct Config");

  // Sized from the table itself, so it grows along with kSections.
  std::bitset<kSections.size()> seen;
  return for_each_entry(
      *target, root_place, [&](std::string_view key, fy_node* key_node, fy_node* value) -> Result {
        for (std::size_t i = 0; i < kSections.size(); ++i) {
          const Section& section = kSections[i];
          if (section.key != key) continue;
          // The first entry for a section wins as a whole. A later one with the same key is
          // skipped, not combined key by key with the first.
          if (seen[i]) return {};
          seen[i] = true;
          const Place place = place_of(std::string(key), value, key_node);
          return std::visit(
              [&](auto member) {
                // The member is overwritten in place, starting with its reset to the key defaults
                // inside read_section.
                return read_section(value, place, key, section.type_name, config.*member);
              },
              section.member);
        }
        // An unknown section is accepted and ignored, so a misspelt section name has no effect and
        // raises no error.
        return {};
      });
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // Repeated here although load_from_file has checked the file's text, because this function can
  // also be called directly with any text.
  if (!is_valid_utf8(text)) {
    return std::unexpected(ConfigError::parse(YamlError{"the YAML text is not valid UTF-8"}));
  }
  // libfyaml nodes belong to their document, so it has to stay in scope while read_root walks
  // them.
  yaml::Document document;
  if (auto loaded = document.load(text); !loaded) {
    return std::unexpected(ConfigError::parse(std::move(loaded.error())));
  }
  // Starts with every section default. On a read error it is dropped, so a caller never receives a
  // half-filled configuration.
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
