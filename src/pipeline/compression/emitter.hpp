#pragma once
// Builds a shortened text from a document: runs of input lines kept byte for byte,
// and notice lines in place of the lines left out. Nothing is copied until the text
// is asked for, and a text with nothing left out is never built at all.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/compression/blocks.hpp"

namespace quorvane::pipeline::compression {

class Emitter {
 public:
  explicit Emitter(const Document& doc) : doc_(doc) {}

  // Lines [first, last) as they came.
  void keep(std::size_t first, std::size_t last);
  // One line without the bytes of `a` and `b` (offsets in the line, `a` before `b`,
  // either may be empty), its line break kept.
  void keep_without(std::size_t line, Span a, Span b);
  // A notice line in place of lines [first, last), ended by the break of the last of
  // them. The lines are kept instead when the notice would not be shorter.
  void omit(std::size_t first, std::size_t last, std::string_view notice);

  bool changed() const { return changed_; }
  // Bytes of the notice lines written, breaks included.
  std::string text() const;

 private:
  struct Piece {
    bool notice = false;  // begin/end index notices_ rather than the document's text
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  void copy(std::size_t begin, std::size_t end);

  const Document& doc_;
  std::vector<Piece> pieces_;
  std::string notices_;
  bool changed_ = false;
};

}  // namespace quorvane::pipeline::compression
