#pragma once
// Records the pipeline stages hand around: image references and the image
// stage's verdicts, and the local commands proposed for requests kept local.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::types {

// One image reference handed to the pipeline.
struct ImageInput {
  std::string url;                    // a link, a path or a data URL, as written
  std::optional<std::string> detail;  // as in ImageUrl; not read by the image stage
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// How an image travels onward. The image stage yields only Compressed and Dropped.
enum class ImageTransmission : std::uint8_t {
  Compressed,  // relevant: sent on in compressed form
  Dropped,     // decorative: left out
  Original,    // sent on as received
  Caption,     // replaced by a short text caption
  OcrText,     // replaced by the text read from it
};

// The verdict on one image, in input order.
struct ImageProcessingResult {
  std::string source;  // the input's url, unchanged
  std::string reason;
  std::optional<std::string> ocr_text;
  std::optional<std::string> caption;
  std::optional<std::string> compressed_url;
  ImageTransmission transmission = ImageTransmission::Compressed;
  friend bool operator==(const ImageProcessingResult&, const ImageProcessingResult&) = default;
};

// One proposed shell command. Nothing in the system runs it.
struct LocalCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  bool requires_confirmation = false;
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

}  // namespace quorvane::types
