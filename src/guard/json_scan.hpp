#pragma once
// Secrets inside JSON text. Every string (member names and values) is decoded and
// scanned as text; a string that itself holds a JSON object or array (tool-call
// arguments are such a string) is walked the same way instead. Findings are byte
// ranges of the JSON text given, each covering whole escape sequences, so replacing
// them with plain ASCII keeps the text valid JSON and every other byte as it was.

#include <optional>
#include <string_view>
#include <vector>

#include "guard/scanner.hpp"

namespace quorvane::guard {

// The secrets in the strings of `json`, in text order and never overlapping; nothing
// when `json` is not one valid JSON value (whitespace around it allowed).
std::optional<std::vector<Finding>> scan_json(const Scanner& scanner, std::string_view json);

}  // namespace quorvane::guard
