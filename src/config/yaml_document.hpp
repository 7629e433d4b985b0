#pragma once
// A thin owner of one libfyaml document plus the node helpers the typed reader
// needs. Internal to the config module.

#include <libfyaml.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/yaml_error.hpp"

namespace quorvane::config::yaml {

// A position in the YAML text, both counted from 1.
struct Mark {
  int line = 0;
  int column = 0;
};

// The single document of a YAML text. Diagnostics of the parser are collected,
// never printed. The text must outlive the Document (libfyaml does not copy it).
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `text`; fails on a syntax error, a duplicate key or a second document.
  std::expected<void, YamlError> load(std::string_view text);
  // The root node; null when the text holds no document at all.
  fy_node* root() const;

 private:
  std::expected<void, YamlError> diagnostic_error(std::string_view fallback) const;

  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_document* document_ = nullptr;
};

// The start of a scalar (or alias) node; nullopt for collections and for the
// empty scalar, which have no position in libfyaml 0.7.
std::optional<Mark> mark_of(fy_node* node);

// Follows aliases; null when an alias names no anchor or aliases form a cycle.
fy_node* resolve(fy_node* node);

// The text of a scalar node (the anchor name for an alias).
std::string_view scalar_text(fy_node* node);

// A plain scalar, i.e. one whose text is read by the YAML 1.2 core schema.
bool is_plain(fy_node* node);

// Null by the core schema: a plain "", "~", "null", "Null" or "NULL".
bool is_null(fy_node* node);

}  // namespace quorvane::config::yaml
