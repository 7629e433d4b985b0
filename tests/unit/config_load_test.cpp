// Loading one file (read, parse, validate) and the search for the file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"
#include "log/log.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

// Checks loading against fixed data files and files written on the spot, then the validation
// rules, then the search made by Config::load: the given path, config/default.yaml under the
// working directory, and last the user's file under XDG_CONFIG_HOME or HOME. The search tests
// change the working directory and environment of the whole process, so they depend on the fixture
// to put both back and must not run on parallel threads of one process. Each test creates its
// candidate files before it calls load.
const fs::path kDataDir = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "data" / "config";

// Creates missing parent directories, so a test can name a nested path directly. The stream is a
// temporary that closes at the end of the statement, so the text is on file before the next line
// reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and pattern
    // holds the real name afterwards. If it fails, path_ stays empty.
    std::string pattern = (fs::temp_directory_path() / "quorvane-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    // The overload taking an error_code reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two copies would own the same directory, and the first to be destroyed would delete it under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ConfigLoadFile, ReadsParsesAndValidatesOneFile) {
  const auto config = Config::load_from_file(kDataDir / "full.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->server.bind, "0.0.0.0:9000");
  EXPECT_EQ(config->logging.file, "quorvane.log");
}

TEST(ConfigLoadFile, FailuresHaveTheirVariantAndText) {
  TempDir dir;
  struct Case {
    fs::path path;
    ConfigError::Kind kind;
    std::string display;
  };
  // Codes 21 and 2 are the Linux values of EISDIR and ENOENT, so the texts are tied to that
  // platform. Invalid UTF-8 is reported as a read failure, not a parse failure.
  const std::vector<Case> cases{
      {dir.path(), ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)"},
      {dir.path() / "missing.yaml", ConfigError::Kind::FileRead,
       "Failed to read configuration file: No such file or directory (os error 2)"},
      {kDataDir / "invalid_utf8.yaml", ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {kDataDir / "duplicate_bind.yaml", ConfigError::Kind::Parse,
       "Failed to parse configuration: duplicate key at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto config = Config::load_from_file(c.path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_EQ(config.error().display(), c.display);
  }
}

TEST(ConfigLoadFile, DirectoryFailureCarriesTheOsError) {
  TempDir dir;
  const auto config = Config::load_from_file(dir.path());
  ASSERT_FALSE(config);
  // The debug form keeps the code and kind of the system error, where display() gives a sentence
  // for the user.
  EXPECT_EQ(config.error().debug(),
            R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
}

TEST(ConfigValidate, RulesApplyInOrderAndStopAtTheFirst) {
  // Rows with two faults fix the order of the rules: an empty bind is reported before an empty
  // endpoint, and jpeg-quality before the compatibility mode. Range ends are inclusive, so 0.0 and
  // 1.0 pass while 1.01 fails. NaN compares false with everything, so a test for "below 0 or above
  // 1" would let it through; the rule has to ask whether the value is inside. The image limits
  // hold even with the pipeline disabled, while bind and endpoint are checked for being empty, not
  // for their form.
  testing::expect_validation({
      {"{}", std::nullopt},
      {"server: {bind: \"\"}\nllm: {endpoint: \"\"}\n", "server.bind must not be empty"},
      {"llm: {endpoint: \"\"}\nrouting: {confidence-threshold: 2}\n",
       "llm.endpoint must not be empty"},
      {"routing: {confidence-threshold: 1.0}\n", std::nullopt},
      {"routing: {confidence-threshold: 0.0}\n", std::nullopt},
      {"routing: {confidence-threshold: 1.01}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence-threshold: -0.1}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence-threshold: .nan}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"image-pipeline: {max-dimension: 0, jpeg-quality: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"image-pipeline: {jpeg-quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline: {jpeg-quality: 101}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline: {jpeg-quality: 1}\n", std::nullopt},
      {"image-pipeline: {jpeg-quality: 100}\n", std::nullopt},
      {"image-pipeline: {enabled: false, max-dimension: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"server: {bind: not-an-address}\nllm: {endpoint: not-a-url}\n", std::nullopt},
      {"server: {max-inflight-body-mb: 0, max-connections: 0}\n", "server.max_inflight_body_mb must be greater than 0"},
      {"server: {max-connections: 0}\nllm: {endpoint: \"\"}\n", "server.max_connections must be greater than 0"},
      {"server: {allowed-hosts: [localhost, \"\"]}\n", "server.allowed_hosts must not hold an empty name"},
      {"server: {max-inflight-body-mb: 1, max-connections: 1, allowed-hosts: [\"*\"]}\n", std::nullopt},
      {"compatibility: {mode: openai}\n", std::nullopt},
      {"compatibility:\n", std::nullopt},
      {"compatibility: {mode: OpenAI}\n", "compatibility.mode must be strict or openai, not \"OpenAI\""},
      {"compatibility: {mode: \"\"}\nimage-pipeline: {jpeg-quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"compatibility: {mode: \"\"}\n", "compatibility.mode must be strict or openai, not \"\""},
      {"compatibility: {forward-request-headers: [x-a, \"X-Stainless-*\", \"*\"], return-response-headers: []}\n",
       std::nullopt},
      {"compatibility: {forward-request-headers: [\"x a\"]}\n",
       "compatibility.forward_request_headers entry \"x a\" is not a header name"},
      {"compatibility: {forward-request-headers: [\"\"]}\n",
       "compatibility.forward_request_headers entry \"\" is not a header name"},
      {"compatibility: {return-response-headers: [x-request-id, \"x-*-id\"]}\n",
       "compatibility.return_response_headers entry \"x-*-id\" is not a header name"},
      {"compatibility: {return-response-headers: [\"retry-after:\"]}\n",
       "compatibility.return_response_headers entry \"retry-after:\" is not a header name"},
  });
}

TEST(ConfigValidate, LoadFromFileReportsTheValidationFailure) {
  TempDir dir;
  write_file(dir.path() / "c.yaml", "server:\n  bind: \"\"\n");
  const auto config = Config::load_from_file(dir.path() / "c.yaml");
  ASSERT_FALSE(config);
  // Shows that load_from_file validates as well as parses: this text is valid YAML, and the error
  // keeps the Validation variant.
  EXPECT_EQ(config.error().debug(), R"(Validation("server.bind must not be empty"))");
}

// Runs each search test in a fresh working directory with its own XDG_CONFIG_HOME
// and HOME, restoring the process-wide state afterwards.
class ConfigSearch : public ::testing::Test {
 protected:
  // The old directory and variables are saved before anything changes. The new directory must
  // exist before it can become the working directory, and XDG_CONFIG_HOME starts unset so that a
  // test gets the HOME fallback unless it sets the variable itself.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    save_env("HOME", old_home_);
    save_env("XDG_CONFIG_HOME", old_xdg_);
    fs::create_directories(work() / "home");
    fs::current_path(work());
    ::setenv("HOME", (work() / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown;
    // otherwise the process would be left in a deleted directory.
    fs::current_path(old_cwd_);
    restore_env("HOME", old_home_);
    restore_env("XDG_CONFIG_HOME", old_xdg_);
  }

  fs::path work() const { return dir_.path() / "work"; }

  static void save_env(const char* name, std::optional<std::string>& slot) {
    // Copies the value, since a later setenv may invalidate the pointer. An unset variable leaves
    // the slot empty, and restore_env then unsets it again instead of setting it to an empty
    // string.
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore_env(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// Quotes the path given to load, so it fits only tests that ask for "quorvane.yaml".
constexpr const char* kNotFound =
    "Configuration file not found: \"quorvane.yaml\". Create one from config/default.yaml";

TEST_F(ConfigSearch, GivenPathIsReadWithoutLogging) {
  write_file(work() / "quorvane.yaml", "llm: {model: given}\n");
  write_file(work() / "config/default.yaml", "llm: {model: default}\n");
  log::Capture capture;
  const auto config = Config::load("quorvane.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->llm.model, "given");
  // A given file that is found is used silently; the two fallback tests below expect one INFO line
  // each.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfigSearch, DefaultFileIsUsedWhenTheGivenPathIsMissing) {
  write_file(work() / "config/default.yaml", "llm: {model: default}\n");
  write_file(work() / "home/.config/quorvane/config.yaml", "llm: {model: user}\n");
  log::Capture capture;
  // Both fallbacks exist, so the result shows that config/default.yaml comes before the user's
  // file.
  const auto config = Config::load("other.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->llm.model, "default");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO quorvane::config: Using default configuration from: "
                                     "\"config/default.yaml\""});
}

TEST_F(ConfigSearch, XdgConfigHomeGivesTheUserFile) {
  // No config/default.yaml is written here, because it would be taken first. The file under home
  // is there to lose against the one under xdg.
  const fs::path xdg = work() / "xdg";
  write_file(xdg / "quorvane/config.yaml", "llm: {model: xdg}\n");
  write_file(work() / "home/.config/quorvane/config.yaml", "llm: {model: home}\n");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  log::Capture capture;
  const auto config = Config::load("quorvane.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->llm.model, "xdg");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO quorvane::config: Using user configuration from: \"" +
                                     (xdg / "quorvane/config.yaml").string() + "\""});
}

TEST_F(ConfigSearch, RelativeXdgConfigHomeFallsBackToHomeConfig) {
  // The working directory is work(), so the relative value "xdg" would reach this file. Getting
  // "home" therefore shows that the value was ignored, not that nothing was found there.
  write_file(work() / "xdg/quorvane/config.yaml", "llm: {model: xdg}\n");
  write_file(work() / "home/.config/quorvane/config.yaml", "llm: {model: home}\n");
  ::setenv("XDG_CONFIG_HOME", "xdg", 1);
  const auto config = Config::load("quorvane.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->llm.model, "home");
}

TEST_F(ConfigSearch, NoCandidateGivesNotFoundWithTheGivenPath) {
  const auto config = Config::load("quorvane.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(config.error().display(), kNotFound);
  EXPECT_EQ(config.error().text(), kNotFound);
}

TEST_F(ConfigSearch, DanglingSymlinkCountsAsMissing) {
  // The target is never created, so the link itself exists but following it finds nothing, and the
  // search goes on past it.
  fs::create_symlink(work() / "nowhere.yaml", work() / "quorvane.yaml");
  const auto config = Config::load("quorvane.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), kNotFound);
}

TEST_F(ConfigSearch, GivenDirectoryIsTakenAndFailsToRead) {
  // Existence alone decides which candidate is taken, whatever its type, so the valid default file
  // below does not rescue the load.
  fs::create_directories(work() / "quorvane.yaml");
  write_file(work() / "config/default.yaml", "{}\n");
  const auto config = Config::load("quorvane.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileRead);
}

TEST_F(ConfigSearch, FirstExistingCandidateFailureIsFinal) {
  // This candidate exists but fails validation. The error is returned as it is, and the valid user
  // file after it is not tried.
  write_file(work() / "config/default.yaml", "image-pipeline: {jpeg-quality: 0}\n");
  write_file(work() / "home/.config/quorvane/config.yaml", "{}\n");
  const auto config = Config::load("quorvane.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "image_pipeline.jpeg_quality must be between 1 and 100");
}

}  // namespace
}  // namespace quorvane::config
