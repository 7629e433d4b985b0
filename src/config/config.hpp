#pragma once
// Configuration records with their key defaults (constructors below give the
// section defaults) and the loader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/config_error.hpp"

namespace quorvane::config {

// Key-default functions: each returns a new value. Section defaults use them too.
std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_compatibility_mode();
std::vector<std::string> default_forward_request_headers();
std::vector<std::string> default_return_response_headers();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Client connection deadlines in seconds; 0 turns one off.
  std::uint64_t header_timeout_secs = 60;  // until a whole request (HTTP/2: preface, SETTINGS) arrived
  std::uint64_t idle_timeout_secs = 75;    // kept-alive connection without a request or open stream
  std::uint64_t send_timeout_secs = 60;    // a response write that makes no progress
  // GET /metrics (Prometheus text) and GET / (the status page); off: both stay 404.
  bool metrics = false;
  // Request bodies being received across the process, in MiB; past it a new request
  // is answered 503 unread.
  std::uint64_t max_inflight_body_mb = 256;
  // Open client connections across the process; past it accepting pauses.
  std::uint64_t max_connections = 4096;
  // Names a request's Host may carry; empty: loopback names when bound to loopback,
  // else any.
  std::vector<std::string> allowed_hosts = {};

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1F;
  float top_p = 0.9F;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1F;
  std::uint64_t timeout_secs = 30;
  // > 0: after a failed call the local model is not asked again for this many seconds.
  std::uint64_t skip_after_failure_secs = 0;
  // > 0: a classification by the model is reused for the same latest user message and
  // model name for this many seconds.
  std::uint64_t reuse_classification_secs = 0;
  // Model name sent for local answers (routing.local-answers: model); empty = model.
  std::string answer_model{};
  // Total limit of one local answer in seconds; a streamed one: until its head.
  std::uint64_t answer_timeout_secs = 120;
  // Limit of the classification a streamed request waits for (stream-classifier: model).
  std::uint64_t stream_classify_timeout_ms = 300;

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

// Default-constructed = section default; key_defaults() = a written-out section
// that names no key (the two lists are then empty).
struct RoutingConfig {
  std::vector<std::string> local_only_intents{"SHELL", "META"};
  std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;
  // Who answers the local_only route: "fixed" (a fixed completion) or "model" (the
  // local model at llm.endpoint).
  std::string local_answers = "fixed";
  // Whether streamed requests run the pipeline like the others.
  bool route_streams = false;
  // Who classifies a routed stream: "keywords" (at once) or "model" (the local model,
  // within llm.stream-classify-timeout-ms).
  std::string stream_classifier = "keywords";

  bool local_answers_by_model() const { return local_answers == "model"; }
  bool streams_classified_by_model() const { return stream_classifier == "model"; }

  static RoutingConfig key_defaults();

  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  // "head": long user messages are cut to their first max-files-in-listing lines;
  // "content": pasted material is shortened by kind and prose is left whole.
  std::string strategy = "head";
  // Whose messages the content strategy shortens: "user", "tool".
  std::vector<std::string> roles{"user"};

  bool content() const { return strategy == "content"; }

  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3F;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();

  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for{"rm"};

  static ToolExecutionConfig key_defaults();

  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92F;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  // Which answers are kept: "off" (none), "exact" or "semantic".
  std::string responses = "off";
  // Where they are kept: "sqlite" (a file under cache-dir) or "redis" (redis-url).
  std::string backend = "sqlite";
  std::string redis_url = "redis://127.0.0.1:6379/0";
  std::uint64_t max_size_mb = 512;
  // Semantic only; empty: derived from llm.endpoint and llm.model.
  std::string embeddings_endpoint{};
  std::string embeddings_model{};

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// Opt-in behaviour for clients that use the whole OpenAI API. Mode "strict" (the
// default) keeps the proxy's own exact request records; "openai" keeps what they do
// not hold, passes the listed headers both ways, answers refusals as OpenAI error
// objects and passes other /v1/ paths through. Header entries are names, matched
// without regard to case; a trailing '*' makes an entry a prefix.
struct CompatibilityConfig {
  std::string mode = default_compatibility_mode();
  std::vector<std::string> forward_request_headers = default_forward_request_headers();
  std::vector<std::string> return_response_headers = default_return_response_headers();

  bool openai() const { return mode == "openai"; }

  friend bool operator==(const CompatibilityConfig&, const CompatibilityConfig&) = default;
};

// One user-supplied detector: its id (shown in redactions and logs) and its regex.
struct GuardPattern {
  std::string id;
  std::string regex;

  friend bool operator==(const GuardPattern&, const GuardPattern&) = default;
};

// Secret detection on requests that leave for the upstream API. Mode, rule ids and
// patterns are checked when the guard is built (guard module), before serving.
struct GuardConfig {
  std::string secrets = "off";  // off | redact | block
  // Absent = "default": every built-in rule; a list narrows the set to those ids.
  std::optional<std::vector<std::string>> rules;
  std::vector<GuardPattern> extra_patterns;

  friend bool operator==(const GuardConfig&, const GuardConfig&) = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  CompatibilityConfig compatibility;
  GuardConfig guard;

  friend bool operator==(const Config&, const Config&) = default;

  // Search order: the given path, config/default.yaml, the per-user XDG file.
  static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // Reads, parses and validates one file.
  static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Reads a YAML text into the records (no validation).
  static std::expected<Config, ConfigError> from_yaml(std::string_view text);
  // The validation rules, in order.
  std::expected<void, ConfigError> validate() const;
};

}  // namespace quorvane::config
