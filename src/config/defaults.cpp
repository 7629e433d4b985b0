// Key defaults of the configuration. The record initialisers in config.hpp call
// these too, so every text and list default is stated here once.

#include "config/config.hpp"

namespace quorvane::config {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_ocr_engine() { return "tesseract"; }

std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::string default_cache_dir() { return ".cache/quorvane"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_compatibility_mode() { return "strict"; }

std::vector<std::string> default_forward_request_headers() {
  return {"openai-organization", "openai-project", "openai-beta"};
}

std::vector<std::string> default_return_response_headers() {
  return {"x-request-id", "retry-after", "retry-after-ms", "x-ratelimit-*", "openai-processing-ms"};
}

// A written-out section that leaves the intent lists out gets empty lists,
// unlike the section default.
RoutingConfig RoutingConfig::key_defaults() {
  RoutingConfig routing;
  routing.local_only_intents.clear();
  routing.remote_only_intents.clear();
  return routing;
}

ToolExecutionConfig ToolExecutionConfig::key_defaults() {
  ToolExecutionConfig tools;
  tools.require_confirmation_for.clear();
  return tools;
}

}  // namespace quorvane::config
