#pragma once
// Who decided stage 1, reported beside the classification (for the metrics).

#include <cstdint>

namespace quorvane::pipeline {

enum class ClassifiedBy : std::uint8_t {
  Model,     // the local model's answer
  Keywords,  // the keyword classifier: chosen, or after a failed model call
  Reused,    // an earlier classification of the same turn
  Skipped,   // the keyword classifier while the local model is skipped after a failure
};

}  // namespace quorvane::pipeline
