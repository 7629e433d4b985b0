/*
 * Sorts image references into dropped and passed on by substring tests on their text. The
 * constructor turns the ignored directories into ready search strings once, so the work per image
 * is searching alone. process_images lower-cases a reference, asks is_decorative_path about it and
 * records the verdict with its reason.
 */
#include "pipeline/image_processor.hpp"

#include <array>
#include <utility>

#include "types/unicode.hpp"

namespace quorvane::pipeline {
namespace {

using namespace std::string_view_literals;

// Tested in this order.
constexpr std::array kDecorativeWords{
    "logo"sv,   "icon"sv, "favicon"sv,    "avatar"sv,    "badge"sv,      "button"sv,
    "banner"sv, "hero"sv, "background"sv, "wallpaper"sv, "decoration"sv,
};
constexpr std::array kDecorativeSuffixes{".ico"sv, ".svg"sv};

constexpr std::string_view kDroppedReason = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kCompressedReason =
    "Image passed relevance check, using compressed format";

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

ImageProcessor::ImageProcessor(config::ImagePipelineConfig config) : config_(std::move(config)) {
  // Entries are used as configured: an entry with capitals never matches a
  // lower-cased reference.
  directory_needles_.reserve(2 * config_.ignored_directories.size());
  for (const std::string& dir : config_.ignored_directories) {
    // Separators on both sides tie the match to a whole directory name: for "assets", "/assets/"
    // is found in "a/assets/b.png" but not in "a/myassets/b.png" or "assets/b.png".
    directory_needles_.push_back("/" + dir + "/");
    directory_needles_.push_back("\\" + dir + "\\");
  }
}

bool ImageProcessor::is_decorative_path(std::string_view lowered) const {
  for (const std::string& needle : directory_needles_) {
    if (has(lowered, needle)) return true;
  }
  for (std::string_view word : kDecorativeWords) {
    if (has(lowered, word)) return true;
  }
  // The suffix has to end the whole reference: "a.svg" matches, "a.svg?v=2" does not.
  for (std::string_view suffix : kDecorativeSuffixes) {
    if (lowered.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<types::ImageProcessingResult> ImageProcessor::process_images(
    const std::vector<types::ImageInput>& images) const {
  std::vector<types::ImageProcessingResult> results;
  results.reserve(images.size());
  for (const types::ImageInput& image : images) {
    types::ImageProcessingResult result;
    result.source = image.url;
    // Lower-casing serves the test alone; source and compressed_url keep the spelling of the
    // input. With drop_decorative off the test is skipped and every image takes the other branch.
    if (config_.drop_decorative && is_decorative_path(types::to_lower(image.url))) {
      result.reason = kDroppedReason;
      result.transmission = types::ImageTransmission::Dropped;
    } else {
      result.reason = kCompressedReason;
      result.compressed_url = image.url;
      result.transmission = types::ImageTransmission::Compressed;
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quorvane::pipeline
