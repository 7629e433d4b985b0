/*
 * Splits a text into a document and its blocks, lets each block write its share to one emitter in
 * text order, and builds a string only if something was left out.
 */
#include "pipeline/compression/content.hpp"

#include "pipeline/compression/blocks.hpp"
#include "pipeline/compression/emitter.hpp"
#include "pipeline/compression/shorten.hpp"

namespace quorvane::pipeline::compression {

std::optional<std::string> shorten_text(std::string_view text, const config::TextCompressionConfig& config,
                                        WorkCount& work) {
  if (text.empty()) return std::nullopt;
  const Document doc = Document::of(text, work);
  Emitter out(doc);
  for (const Block& block : split_blocks(doc, work)) shorten_block(doc, block, config, out, work);
  // Leaving here avoids building a string equal to the input.
  if (!out.changed()) return std::nullopt;
  return out.text();
}

}  // namespace quorvane::pipeline::compression
