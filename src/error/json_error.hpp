#pragma once
// A failure of the JSON reader, one of the causes an Error wraps.

#include <cstddef>
#include <string>

namespace quorvane {

// A failure of the JSON reader: the message plus the place it was detected.
struct JsonError {
  enum class Category { Syntax, Eof, Data };
  Category category = Category::Syntax;
  std::string message;      // without position, e.g. "missing field `model`"
  std::string path;         // e.g. "messages[0].role"; empty for the body as a whole
  std::size_t line = 0;     // counted from 1
  std::size_t column = 0;   // counted from 1

  // "missing field `model` at line 1 column 23"
  std::string display() const;
  std::string debug() const;
};

}  // namespace quorvane
