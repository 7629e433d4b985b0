// Reading YAML texts into Config: shapes, types, unknown and duplicate keys,
// merge keys and the reading errors.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvane::config {
namespace {

using Texts = std::vector<std::string>;

// Fixture paths start from the QUORVANE_SOURCE_DIR macro instead of the working directory, so with
// an absolute macro value the tests find their files wherever the runner starts them. The test of
// the shipped file climbs three parents from here to reach the source root, so moving this
// directory affects it too.
const std::filesystem::path kDataDir =
    std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests" / "data" / "config";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// text, not an error, and from_yaml reads an empty text as the defaults, so a missing fixture
// appears as a mismatch in the calling test.
std::string read_fixture(const std::string& name) {
  std::ifstream in(kDataDir / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Config read(const std::string& yaml) {
  auto config = Config::from_yaml(yaml);
  // ADD_FAILURE marks the test as failed but lets the function go on, which a helper that returns
  // a value needs: the ASSERT macros return without a value and so work only in void functions.
  // The caller then runs its checks against a default Config.
  if (!config) ADD_FAILURE() << config.error().debug();
  return config ? *config : Config{};
}

// The Parse error text of a document that must not read.
std::string parse_error(const std::string& yaml) {
  auto config = Config::from_yaml(yaml);
  if (config) {
    ADD_FAILURE() << "read without error: " << yaml;
    return {};
  }
  // A wrong kind is recorded without stopping, and the null test on the next line then turns an
  // error that has no YAML cause into an empty text. The caller sees an ordinary mismatch instead
  // of a crash.
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
  return config.error().yaml_cause() != nullptr ? config.error().yaml_cause()->message : "";
}

// One document with its own checks. Each check is a function, so a row can look at just the
// settings it is about instead of spelling out a whole Config.
struct ReadCase {
  std::string name;
  std::string yaml;
  std::function<void(const Config&)> check;
};

TEST(ConfigYaml, DocumentsReadIntoTheRecords) {
  const std::vector<ReadCase> cases{
      {"empty root mapping gives section defaults", "{}\n",
       [](const Config& c) {
         EXPECT_EQ(c, Config{});
         // These lists are filled because the sections are absent altogether. A section that is
         // present but leaves a list out is treated differently, as the row with only a threshold
         // shows: there both intent lists come out empty.
         EXPECT_EQ(c.routing.local_only_intents, (Texts{"SHELL", "META"}));
         EXPECT_EQ(c.routing.remote_only_intents, (Texts{"ARCHITECTURE", "EXPLORATION"}));
         EXPECT_EQ(c.tool_execution.require_confirmation_for, (Texts{"rm"}));
       }},
      {"empty text gives section defaults", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"comments only give section defaults", "# nothing here\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"null root gives section defaults", "---\n~\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"routing with only a threshold gets empty lists", "routing:\n  confidence-threshold: 0.5\n",
       [](const Config& c) {
         EXPECT_TRUE(c.routing.local_only_intents.empty());
         EXPECT_TRUE(c.routing.remote_only_intents.empty());
         // Keys that are left out of a present section still take a default of their own; for the
         // fallback flag that is true, for the two lists it is the empty list.
         EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
         EXPECT_FLOAT_EQ(c.routing.confidence_threshold, 0.5F);
       }},
      {"routing with an empty value reads as an empty mapping", "routing:\n",
       [](const Config& c) { EXPECT_EQ(c.routing, RoutingConfig::key_defaults()); }},
      {"routing with a null value reads as an empty mapping", "routing: ~\n",
       [](const Config& c) { EXPECT_EQ(c.routing, RoutingConfig::key_defaults()); }},
      {"tool-execution with only enabled keeps commands, empties confirmations",
       "tool-execution:\n  enabled: false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.tool_execution.enabled);
         // Two lists left out of the same section differ here: allowed commands fall back to the
         // built-in list, while the confirmation list becomes empty and loses the rm entry it has
         // when the whole section is absent.
         EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands());
         EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
       }},
      {"command-timeout-secs is an unknown key", "tool-execution:\n  command-timeout-secs: 5\n",
       [](const Config& c) { EXPECT_EQ(c.tool_execution.command_timeout_sec, 30U); }},
      {"command-timeout-sec is the key", "tool-execution:\n  command-timeout-sec: 5\n",
       [](const Config& c) { EXPECT_EQ(c.tool_execution.command_timeout_sec, 5U); }},
      {"unknown keys are skipped with any value",
       "extra: {deep: [1, {x: y}]}\nserver:\n  port: 99\n  odd: [a, b]\n  bind: \"0.0.0.0:1\"\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "0.0.0.0:1"); }},
      {"section keys are case sensitive", "Server:\n  bind: x\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "127.0.0.1:8080"); }},
      {"jpeg-quality 0 reads fine", "image-pipeline:\n  jpeg-quality: 0\n",
       [](const Config& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 0U); }},
      {"an integer reads as a float", "llm:\n  temperature: 1\n",
       [](const Config& c) { EXPECT_EQ(c.llm.temperature, 1.0F); }},
      {"NaN spellings read as NaN", "llm:\n  temperature: .NAN\n  top-p: .nan\n",
       [](const Config& c) {
         // NaN compares unequal to itself, so an equality check against NaN would fail even for a
         // correct read; isnan is needed.
         EXPECT_TRUE(std::isnan(c.llm.temperature));
         EXPECT_TRUE(std::isnan(c.llm.top_p));
       }},
      {"logging.file left out is absent", "logging:\n  level: warn\n",
       [](const Config& c) {
         EXPECT_FALSE(c.logging.file.has_value());
         EXPECT_EQ(c.logging.level, "warn");
       }},
      {"logging.file set", "logging:\n  file: quorvane.log\n",
       [](const Config& c) { EXPECT_EQ(c.logging.file, "quorvane.log"); }},
      {"logging.file null is absent", "logging:\n  file: ~\n",
       [](const Config& c) { EXPECT_FALSE(c.logging.file.has_value()); }},
      {"u64 bounds and core integer forms",
       "server:\n  upstream-timeout-secs: 18446744073709551615\nllm:\n  max-context: 0x10\n  "
       "timeout-secs: 0o17\n",
       [](const Config& c) {
         // 18446744073709551615 is 2^64 - 1, the largest u64, so a reader that went through a
         // signed or floating type would not return it exactly. The other two test the prefixes:
         // 0x10 is 16, and 0o17 is 8 + 7 = 15.
         EXPECT_EQ(c.server.upstream_timeout_secs, 18446744073709551615ULL);
         EXPECT_EQ(c.llm.max_context, 16U);
         EXPECT_EQ(c.llm.timeout_secs, 15U);
       }},
      {"connection deadlines, 0 included",
       "server:\n  header-timeout-secs: 5\n  idle-timeout-secs: 0\n  send-timeout-secs: 7\n",
       [](const Config& c) {
         EXPECT_EQ(c.server.header_timeout_secs, 5U);
         // Zero has to survive as an explicit value and must not be mistaken for a setting that
         // was left out.
         EXPECT_EQ(c.server.idle_timeout_secs, 0U);
         EXPECT_EQ(c.server.send_timeout_secs, 7U);
       }},
      {"boolean spellings", "server:\n  sanitize-tools: True\ncache:\n  enabled: FALSE\n",
       [](const Config& c) {
         // True and FALSE are accepted spellings of booleans, but yes is not: the error table
         // below expects it to be refused as a string.
         EXPECT_TRUE(c.server.sanitize_tools);
         EXPECT_FALSE(c.cache.enabled);
       }},
      {"metrics on", "server:\n  metrics: true\n", [](const Config& c) { EXPECT_TRUE(c.server.metrics); }},
      {"metrics absent are off", "server:\n  bind: \"127.0.0.1:9\"\n",
       [](const Config& c) { EXPECT_FALSE(c.server.metrics); }},
      {"a plain number reads as text", "llm:\n  model: 7\n",
       [](const Config& c) { EXPECT_EQ(c.llm.model, "7"); }},
      {"an empty text value reads as the empty text", "server:\n  bind:\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, ""); }},
      {"an empty list value reads as an empty list", "image-pipeline:\n  ignored-directories:\n",
       [](const Config& c) { EXPECT_TRUE(c.image_pipeline.ignored_directories.empty()); }},
      {"aliases stand for their anchors",
       "a: &m shared\nllm:\n  model: *m\ncache:\n  cache-dir: *m\n",
       [](const Config& c) {
         // The anchor is defined under the unknown key a. That key sets nothing, yet its anchor
         // must still be registered, or both aliases would fail as unknown.
         EXPECT_EQ(c.llm.model, "shared");
         EXPECT_EQ(c.cache.cache_dir, "shared");
       }},
      {"explicit keys win over merged ones wherever the merge key stands",
       "base: &b {model: merged, top-k: 3}\nllm:\n  model: explicit\n  <<: *b\n",
       [](const Config& c) {
         // The merge key stands after model here, so a reader that simply let the last value win
         // would give "merged". top-k has no explicit value and therefore comes from the merged
         // mapping.
         EXPECT_EQ(c.llm.model, "explicit");
         EXPECT_EQ(c.llm.top_k, 3U);
       }},
      {"earlier mappings of a merge sequence win",
       "a: &a {top-k: 1}\nb: &b {top-k: 2, timeout-secs: 5}\nllm:\n  <<: [*a, *b]\n",
       [](const Config& c) {
         // Both mappings offer top-k, and *a is listed first, so 1 beats 2. Only *b has
         // timeout-secs, so that value is still taken from the later mapping.
         EXPECT_EQ(c.llm.top_k, 1U);
         EXPECT_EQ(c.llm.timeout_secs, 5U);
       }},
      {"merged mappings may merge further",
       "a: &a {top-k: 1, model: a}\nb: &b {<<: *a, model: b}\nllm:\n  <<: *b\n",
       [](const Config& c) {
         // Precedence applies at each level: b's own model hides the one it merges from a, while
         // top-k, which b does not set, passes through b into llm.
         EXPECT_EQ(c.llm.top_k, 1U);
         EXPECT_EQ(c.llm.model, "b");
       }},
      {"whole sections merge at the root",
       "defaults: &d\n  server: {bind: \"10.0.0.1:1\"}\n<<: *d\nllm: {}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "10.0.0.1:1"); }},
      {"a quoted << is an ordinary unknown key", "llm:\n  \"<<\": {model: x}\n",
       [](const Config& c) { EXPECT_EQ(c.llm.model, default_model()); }},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure, which would otherwise point only at a lambda or
    // at the shared read helper.
    SCOPED_TRACE(c.name);
    c.check(read(c.yaml));
  }
}

TEST(ConfigYaml, EmptyViewReadsAsDefaults) {
  // A default-constructed string_view has a null data pointer as well as length zero, unlike the
  // view of an empty string in the table above, so the reader must not rely on the pointer.
  const auto config = Config::from_yaml(std::string_view{});
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config{});
}

TEST(ConfigYaml, EveryKeyOfTheFullFixtureIsRead) {
  Config expected;
  expected.server = {"0.0.0.0:9000", "https://upstream.example.test/v1", 5, true};
  expected.llm = {
      "http://localhost:9999/v1/chat/completions", "tiny-model", 4096, 0.25F, 0.5F, 7, 1.5F, 3};
  expected.routing = {{"SHELL"}, {"ARCHITECTURE", "debug"}, 0.6F, false};
  expected.text_compression = {3, 4, 5, false, true};
  expected.image_pipeline = {false, 512, 90, false, "none", 0.5F, 64, false, {".png"}, {}};
  expected.tool_execution = {false, {"ls"}, 9, 1024, {"rm", "mv"}};
  expected.cache = {false, 1, 0.5F, false, "/tmp/qv-cache"};
  expected.logging = {"debug", "json", "quorvane.log", false};
  EXPECT_EQ(read(read_fixture("full.yaml")), expected);
}

TEST(ConfigYaml, MergeKeyFixtureReadsMergedKeysInPlace) {
  const Config c = read(read_fixture("merge.yaml"));
  EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:7000/v1/chat/completions");
  EXPECT_EQ(c.llm.timeout_secs, 9U);
  EXPECT_EQ(c.llm.model, "explicit-model");
}

TEST(ConfigYaml, ReadingErrorsNameTheSettingAndPosition) {
  struct ErrorCase {
    std::string yaml;
    std::string message;
  };
  // Columns count from 1. For jpeg-quality, two spaces of indent, twelve letters of key and the
  // colon with its space make 16, so the value starts at column 17. A scalar of the wrong type is
  // reported where the value starts, but a misplaced sequence is reported at its key: bind: [a, b]
  // gives column 3. An unclosed bracket is reported at the end of the text, and a sequence as root
  // has no position.
  const std::vector<ErrorCase> cases{
      {"image-pipeline:\n  jpeg-quality: 300\n",
       "image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column "
       "17"},
      {"llm:\n  top-k: -1\n",
       "llm.top-k: invalid value: integer `-1`, expected u32 at line 2 column 10"},
      {"llm:\n  top-k: 4294967296\n",
       "llm.top-k: invalid value: integer `4294967296`, expected u32 at line 2 column 10"},
      {"server:\n  upstream-timeout-secs: 18446744073709551616\n",
       "server.upstream-timeout-secs: invalid value: integer `18446744073709551616`, expected u64 "
       "at "
       "line 2 column 26"},
      {"server:\n  idle-timeout-secs: -1\n",
       "server.idle-timeout-secs: invalid value: integer `-1`, expected u64 at line 2 column 22"},
      {"server:\n  metrics: yes please\n",
       "server.metrics: invalid type: string \"yes please\", expected a boolean at line 2 column 12"},
      {"server:\n  send-timeout-secs: soon\n",
       "server.send-timeout-secs: invalid type: string \"soon\", expected u64 at line 2 column 22"},
      {"llm:\n  max-context: abc\n",
       "llm.max-context: invalid type: string \"abc\", expected u64 at line 2 column 16"},
      {"llm:\n  max-context: \"8\"\n",
       "llm.max-context: invalid type: string \"8\", expected u64 at line 2 column 16"},
      {"llm:\n  max-context: 1.5\n",
       "llm.max-context: invalid type: floating point `1.5`, expected u64 at line 2 column 16"},
      {"llm:\n  temperature: warm\n",
       "llm.temperature: invalid type: string \"warm\", expected f32 at line 2 column 16"},
      {"server:\n  sanitize-tools: yes\n",
       "server.sanitize-tools: invalid type: string \"yes\", expected a boolean at line 2 column "
       "19"},
      {"server:\n  sanitize-tools: 1\n",
       "server.sanitize-tools: invalid type: integer `1`, expected a boolean at line 2 column 19"},
      {"server:\n  bind: [a, b]\n",
       "server.bind: invalid type: sequence, expected a string at line 2 column 3"},
      {"routing:\n  local-only-intents: SHELL\n",
       "routing.local-only-intents: invalid type: string \"SHELL\", expected a sequence at line 2 "
       "column 23"},
      {"routing:\n  local-only-intents: [SHELL, [META]]\n",
       "routing.local-only-intents[1]: invalid type: sequence, expected a string at line 2 column "
       "3"},
      {"routing: abc\n",
       "routing: invalid type: string \"abc\", expected struct RoutingConfig at line 1 column 10"},
      {"routing: [a]\n",
       "routing: invalid type: sequence, expected struct RoutingConfig at line 1 column 1"},
      {"logging: 5\n",
       "logging: invalid type: integer `5`, expected struct LoggingConfig at line 1 column 10"},
      {"- server\n", "invalid type: sequence, expected struct Config"},
      {"just text\n",
       "invalid type: string \"just text\", expected struct Config at line 1 column 1"},
      {"server:\n  bind: \"127.0.0.1:8080\"\n  bind: \"127.0.0.1:8080\"\n",
       "duplicate key at line 3 column 3"},
      {"server: {}\nserver: {}\n", "duplicate key at line 2 column 1"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"server: [\n", "flow sequence without a closing bracket at line 2 column 1"},
      {"llm:\n  model: *nowhere\n", "llm.model: unknown anchor `nowhere` at line 2 column 10"},
      {"llm:\n  <<: 5\n",
       "llm: invalid type: integer `5`, expected a mapping or a sequence of mappings to merge at "
       "line 2 column 7"},
      {"server:\n  bind: \"\xff\"\n", "the YAML text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The whole message is compared, so changing any wording, index or position in the reader
    // means updating these rows. List entries are counted from zero: the nested [META] is
    // local-only-intents[1].
    EXPECT_EQ(parse_error(c.yaml), c.message);
  }
}

// Forty levels that each merge the previous level twice: reading must not
// walk the same mapping again (2^40 visits otherwise).
TEST(ConfigYaml, RepeatedMergesOfOneMappingAreWalkedOnce) {
  std::string yaml = "a0: &a0 {top-k: 1}\n";
  // a0 exists already, so the loop adds a1 to a39 and makes forty levels in all. For i = 1 it
  // appends a1: &a1 {<<: [*a0, *a0], model: m1}.
  for (int i = 1; i < 40; ++i) {
    const std::string n = std::to_string(i);
    const std::string prev = std::to_string(i - 1);
    yaml += "a" + n + ": &a" + n + " {<<: [*a" + prev + ", *a" + prev + "], model: m" + n + "}\n";
  }
  yaml += "llm:\n  <<: *a39\n";
  const Config c = read(yaml);
  // top-k is set only in a0 and has to come through all 39 merges, whereas every later level sets
  // its own model, so the outermost one, m39, wins. Checking both shows that skipping repeated
  // visits loses no keys.
  EXPECT_EQ(c.llm.top_k, 1U);
  EXPECT_EQ(c.llm.model, "m39");
}

TEST(ConfigYaml, MappingMergedIntoItselfReadsOnce) {
  // The alias *a stands inside the mapping that &a names, so the anchor must be known before its
  // mapping is complete, and following the merge must stop when it returns to a mapping already
  // being walked. The explicit model still arrives.
  EXPECT_EQ(read("a: &a {<<: *a, model: x}\nllm:\n  <<: *a\n").llm.model, "x");
}

TEST(ConfigYaml, DuplicateKeysFailEvenWithEqualValues) {
  const auto config = Config::from_yaml(read_fixture("duplicate_bind.yaml"));
  // This must be an ASSERT: it leaves the test when the file reads without error, so error() below
  // is only called on a result that holds one.
  ASSERT_FALSE(config);
  // The position is that of the second bind key, not the first. display() puts the Parse prefix in
  // front of the message that the error table checks bare.
  EXPECT_EQ(config.error().display(),
            "Failed to parse configuration: duplicate key at line 3 column 3");
}

TEST(ConfigYaml, ShippedFileIsTheBuiltInDefaultsPlusTheSettingsForAgents) {
  // Three parents up from tests/data/config is the source root, so this loads the real
  // config/default.yaml and not a fixture.
  const auto path = kDataDir.parent_path().parent_path().parent_path() / "config" / "default.yaml";
  const auto config = Config::load_from_file(path);
  ASSERT_TRUE(config) << config.error().debug();
  // Every other key spells out its built-in default.
  Config expected;
  expected.llm.skip_after_failure_secs = 30;
  expected.llm.reuse_classification_secs = 600;
  expected.text_compression.strategy = "content";
  expected.text_compression.include_timestamps = true;
  // This replaces the default list of SHELL and META, so SHELL is no longer kept local. Because a
  // present routing section empties the lists it omits, the file also has to spell out
  // remote-only-intents to match the default expected here.
  expected.routing.local_only_intents = {"META"};
  expected.routing.confidence_threshold = 0.85F;
  expected.routing.local_answers = "model";
  expected.routing.route_streams = true;
  expected.compatibility.mode = "openai";
  expected.server.metrics = true;
  // Comparing whole Configs ties the file and the built-in defaults together: a change to either
  // one fails here until the other, or the list of differences above, is changed to match.
  EXPECT_EQ(*config, expected);
}

}  // namespace
}  // namespace quorvane::config
