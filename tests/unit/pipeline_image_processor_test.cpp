/*
 * The rules that sort images into dropped and compressed are tested here, using nothing but the
 * image's URL or path text. is_decorative_path is tried directly on single paths, and
 * process_images on lists, where results must come back in input order with exact reason texts.
 * The two differ in letter case: process_images ignores it in the URL, while is_decorative_path
 * gets its paths in lower case already.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/image_processor.hpp"

namespace {

using quorvane::config::ImagePipelineConfig;
using quorvane::pipeline::ImageProcessor;
using quorvane::types::ImageInput;
using quorvane::types::ImageProcessingResult;
using quorvane::types::ImageTransmission;

// The reasons are compared as whole strings, so rewording either one in the processor means
// changing it here too.
constexpr std::string_view kDropped = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kCompressed = "Image passed relevance check, using compressed format";

// A dropped image still reports its URL in the first field, but the fifth field, which repeats the
// URL for a compressed image, stays empty.
ImageProcessingResult dropped(std::string url) {
  return {std::move(url), std::string(kDropped), std::nullopt,
          std::nullopt,   std::nullopt,          ImageTransmission::Dropped};
}
ImageProcessingResult compressed(const std::string& url) {
  return {url, std::string(kCompressed),     std::nullopt, std::nullopt,
          url, ImageTransmission::Compressed};
}

TEST(ImageProcessor, DecorativePathTestsInOrder) {
  // An ignored directory needs the same kind of slash on both sides, so "/site/assets\\x.png" and
  // a path ending in "/assets" do not match. Extensions are compared with the end of the whole
  // text, so a query string after ".svg" defeats the test.
  const struct {
    std::string_view path;
    bool decorative;
  } rows[] = {
      // 1: an ignored directory between two slashes or two backslashes.
      {"/static/diagram.png", true},
      {"c:\\project\\assets\\chart.png", true},
      {"/site/assets", false},
      {"/site/assets\\x.png", false},
      {"https://cdn.example.com/img/chart.png", true},
      {"/imgs/chart.png", false},
      // 2: a decorative word anywhere.
      {"/photos/hero-shot.png", true},
      {"https://badge.example.com/x.png", true},
      {"/a/b.png?style=background", true},
      {"data:image/png;base64,ahero", true},
      {"/photos/screenshot.png", false},
      // 3: the last four bytes.
      {"diagram.svg", true},
      {"x.ico", true},
      {".ico", true},
      {"ico", false},
      {"diagram.svgz", false},
      {"diagram.svg?x=1", false},
      {"", false},
  };
  const ImageProcessor processor{ImagePipelineConfig{}};
  for (const auto& row : rows)
    EXPECT_EQ(processor.is_decorative_path(row.path), row.decorative) << row.path;
}

TEST(ImageProcessor, DirectoryEntriesAreUsedAsConfigured) {
  ImagePipelineConfig config;
  // The list replaces the defaults, so "/static/" no longer matches. Entries are not lowercased:
  // "Assets" does not match "/assets/", nor "/Assets/" in process_images, where the path has been
  // lowercased by then.
  config.ignored_directories = {"Assets", "my dir"};
  const ImageProcessor processor{config};
  EXPECT_FALSE(processor.is_decorative_path("/assets/chart.png"));
  EXPECT_FALSE(processor.is_decorative_path("/static/chart.png"));
  EXPECT_TRUE(processor.is_decorative_path("/x/my dir/chart.png"));
  EXPECT_EQ(processor.process_images({{"/Assets/chart.png", {}}}),
            std::vector<ImageProcessingResult>{compressed("/Assets/chart.png")});
}

TEST(ImageProcessor, ResultsFollowInputOrderWithExactReasons) {
  // Mixed case must not stop a match, yet the results carry the URL as given. The data URL is
  // dropped for the letters "HERO" in its payload, since the word test covers the whole text.
  const std::vector<ImageInput> images{
      {"/img/logo.png", std::nullopt},
      {"/photos/screenshot.png", "high"},
      {"/PHOTOS/MyAvatar.PNG", std::nullopt},
      {"diagram.SVG", std::nullopt},
      {"diagram.svgz", std::nullopt},
      {"C:\\project\\assets\\chart.png", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgoHERO", std::nullopt},
      {"/Ünïcode/ÇHART.png", std::nullopt},
  };
  const std::vector<ImageProcessingResult> expected{
      dropped("/img/logo.png"),
      compressed("/photos/screenshot.png"),
      dropped("/PHOTOS/MyAvatar.PNG"),
      dropped("diagram.SVG"),
      compressed("diagram.svgz"),
      dropped("C:\\project\\assets\\chart.png"),
      dropped("data:image/png;base64,iVBORw0KGgoHERO"),
      compressed("/Ünïcode/ÇHART.png"),
  };
  EXPECT_EQ(ImageProcessor{ImagePipelineConfig{}}.process_images(images), expected);
}

TEST(ImageProcessor, KeepingDecorativeImagesCompressesThemAll) {
  ImagePipelineConfig config;
  // With dropping off, paths that would match the directory, word and extension rules are all
  // passed on as compressed.
  config.drop_decorative = false;
  EXPECT_EQ(
      ImageProcessor{config}.process_images({{"/img/logo.png", {}}, {"favicon.ico", {}}}),
      (std::vector<ImageProcessingResult>{compressed("/img/logo.png"), compressed("favicon.ico")}));
}

TEST(ImageProcessor, NoImagesNoResults) {
  EXPECT_TRUE(ImageProcessor{ImagePipelineConfig{}}.process_images({}).empty());
}

}  // namespace
