// libfyaml document ownership, diagnostics collection and node helpers.

#include "config/yaml_document.hpp"

#include <cstring>

namespace quorvane::config::yaml {

Document::Document() {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};  // never stderr
  diag_ = fy_diag_create(&diag_cfg);
  if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, true);

  fy_parse_cfg parse_cfg{};
  parse_cfg.flags = FYPCF_QUIET;  // duplicate keys stay errors (no ALLOW_DUPLICATE_KEYS)
  parse_cfg.diag = diag_;
  parser_ = fy_parser_create(&parse_cfg);
}

Document::~Document() {
  if (document_ != nullptr) fy_parse_document_destroy(parser_, document_);
  if (parser_ != nullptr) fy_parser_destroy(parser_);
  if (diag_ != nullptr) fy_diag_destroy(diag_);
}

std::expected<void, YamlError> Document::load(std::string_view text) {
  if (parser_ == nullptr || diag_ == nullptr)
    return std::unexpected(YamlError{"cannot create the YAML parser"});
  if (text.empty()) return {};  // no document; libfyaml wants a non-null buffer
  if (fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
    return diagnostic_error("cannot read the YAML text");
  }
  document_ = fy_parse_load_document(parser_);
  if (fy_diag_got_error(diag_)) return diagnostic_error("invalid YAML");
  if (document_ == nullptr) return {};  // an empty stream: no document at all

  fy_document* second = fy_parse_load_document(parser_);
  if (second != nullptr) {
    fy_parse_document_destroy(parser_, second);
    return std::unexpected(
        YamlError{"deserializing from YAML containing more than one document is not supported"});
  }
  if (fy_diag_got_error(diag_)) return diagnostic_error("invalid YAML");
  return {};
}

fy_node* Document::root() const {
  return document_ != nullptr ? fy_document_root(document_) : nullptr;
}

// The first collected diagnostic, e.g. "duplicate key at line 3 column 3".
std::expected<void, YamlError> Document::diagnostic_error(std::string_view fallback) const {
  void* iter = nullptr;
  const fy_diag_error* error = fy_diag_errors_iterate(diag_, &iter);
  if (error == nullptr || error->msg == nullptr)
    return std::unexpected(YamlError{std::string(fallback)});
  std::string message = error->msg;
  if (error->line > 0) {
    message +=
        " at line " + std::to_string(error->line) + " column " + std::to_string(error->column);
  }
  return std::unexpected(YamlError{std::move(message)});
}

std::optional<Mark> mark_of(fy_node* node) {
  fy_token* token = fy_node_get_scalar_token(node);
  if (token == nullptr) return std::nullopt;
  const fy_mark* mark = fy_token_start_mark(token);
  if (mark == nullptr || mark->line < 0) return std::nullopt;
  // The token starts after its opening quote or '*'; report the indicator itself.
  const fy_node_style style = fy_node_get_style(node);
  const bool indicator =
      style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED || style == FYNS_ALIAS;
  return Mark{mark->line + 1, mark->column + (indicator && mark->column > 0 ? 0 : 1)};
}

fy_node* resolve(fy_node* node) {
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  return fy_node_resolve_alias(node);
}

std::string_view scalar_text(fy_node* node) {
  size_t length = 0;
  const char* text = fy_node_get_scalar(node, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

bool is_plain(fy_node* node) {
  if (node == nullptr) return true;  // an absent value reads like an empty plain scalar
  if (!fy_node_is_scalar(node) || fy_node_get_style(node) != FYNS_PLAIN) return false;
  size_t tag_length = 0;
  const char* tag = fy_node_get_tag(node, &tag_length);
  // An explicit !!str tag makes even a plain scalar a string.
  return tag == nullptr || std::string_view(tag, tag_length) != "tag:yaml.org,2002:str";
}

bool is_null(fy_node* node) {
  if (!is_plain(node)) return false;
  if (node == nullptr) return true;
  const std::string_view text = scalar_text(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

}  // namespace quorvane::config::yaml
