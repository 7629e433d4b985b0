#pragma once
// One shortener per block kind. Each writes its block to the emitter: kept lines
// byte for byte, and one notice line for each run of lines it leaves out.

#include "config/config.hpp"
#include "pipeline/compression/blocks.hpp"
#include "pipeline/compression/emitter.hpp"

namespace quorvane::pipeline::compression {

void shorten_block(const Document& doc, const Block& block, const config::TextCompressionConfig& config,
                   Emitter& out, WorkCount& work);

}  // namespace quorvane::pipeline::compression
