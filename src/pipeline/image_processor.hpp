#pragma once
// Image stage: judges each image reference, from its text alone, decorative
// (dropped) or relevant (sent on compressed). Nothing is fetched or decoded.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/pipeline_records.hpp"

namespace quorvane::pipeline {

class ImageProcessor {
 public:
  // Uses image-pipeline.ignored-directories and image-pipeline.drop-decorative.
  explicit ImageProcessor(config::ImagePipelineConfig config);

  // The reference must already be lower-cased. True when it lies under an
  // ignored directory ("/d/" or "\d\"), names a decorative word, or ends in
  // ".ico" or ".svg"; plain byte tests, anywhere in the reference.
  bool is_decorative_path(std::string_view lowered) const;

  // One result per input, in input order.
  std::vector<types::ImageProcessingResult> process_images(
      const std::vector<types::ImageInput>& images) const;

 private:
  config::ImagePipelineConfig config_;
  // "/d/" and "\d\" for every ignored directory d, in list order.
  std::vector<std::string> directory_needles_;
};

}  // namespace quorvane::pipeline
