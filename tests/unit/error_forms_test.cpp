// Display, debug and cause of Error and of the payloads it wraps.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quorvane {
namespace {


// Pins the ways an Error can be inspected: the display() text, the debug() text with variant names
// and quoted strings, and the typed cause pointers. The tables build their rows from factories and
// from payload values that convert to Error, so the wrapping is exercised along with the text.
// Configuration errors nest twice, with a ConfigError that may itself hold an I/O or YAML error,
// and each layer adds its own prefix or variant name.
TEST(ErrorForms, DebugQuoteEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The control-byte row passes the length 3 because a string built from the bare literal would
  // end at its leading NUL. NUL has the short form \0, 0x1b and 0x7f become hexadecimal escapes,
  // and the two UTF-8 bytes of an accented letter stay as they are.
  const std::vector<Case> cases{
      {"", R"("")"},
      {"quorvane.yaml", R"("quorvane.yaml")"},
      {R"(a "b" c\d)", R"("a \"b\" c\\d")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("\0\x1b\x7f", 3), R"("\0\u{1b}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(ErrorForms, DisplayIsPrefixThenPayloadDisplay) {
  struct Case {
    Error error;
    std::string display;
  };
  // The JSON row carries the path messages[0], but display() shows only message, line and column;
  // the path appears in debug(). The number 21 is the Linux value of EISDIR.
  const std::vector<Case> cases{
      {Error::llm("x"), "LLM inference error: x"},
      {ConfigError::not_found(
           "Configuration file not found: \"a\". Create one from config/default.yaml"),
       "Configuration error: Configuration file not found: \"a\". Create one from "
       "config/default.yaml"},
      {ConfigError::parse(YamlError{"duplicate key at line 3 column 3"}),
       "Configuration error: Failed to parse configuration: duplicate key at line 3 column 3"},
      {ConfigError::file_read(IoError::from_errno(EISDIR)),
       "Configuration error: Failed to read configuration file: Is a directory (os error 21)"},
      {JsonError{JsonError::Category::Syntax, "expected value", "messages[0]", 2, 5},
       "JSON error: expected value at line 2 column 5"},
      {HttpError{HttpError::Kind::Timeout, "operation timed out"},
       "HTTP request error: operation timed out"},
      {IoError::other("Server error: boom"), "IO error: Server error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(ErrorForms, DebugIsVariantNameThenPayloadDebug) {
  struct Case {
    Error error;
    std::string debug;
  };
  // An IoError made from errno prints as Os with code and kind, one made from text prints as
  // Custom. EOWNERDEAD shows the fallback: a code without a kind name of its own is given as
  // Other. The numbers 98 and 130 are Linux values.
  const std::vector<Case> cases{
      {Error::upstream("say \"hi\"\n"), R"(Upstream("say \"hi\"\n"))"},
      {Error::tool_execution(""), R"(ToolExecution(""))"},
      {ConfigError::validation("server.bind must not be empty"),
       R"(Config(Validation("server.bind must not be empty")))"},
      {ConfigError::not_found(
           "Configuration file not found: \"quorvane.yaml\". Create one from config/default.yaml"),
       R"(Config(NotFound("Configuration file not found: \"quorvane.yaml\". Create one from config/default.yaml")))"},
      {ConfigError::file_read(IoError::from_errno(EISDIR)),
       R"(Config(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" })))"},
      {ConfigError::file_read(IoError::other("stream did not contain valid UTF-8")),
       R"(Config(FileRead(Custom { kind: Other, error: "stream did not contain valid UTF-8" })))"},
      {ConfigError::parse(YamlError{"a \"b\""}),
       R"(Config(Parse(YamlError { message: "a \"b\"" })))"},
      {IoError::from_errno(EADDRINUSE),
       R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))"},
      {IoError::from_errno(EOWNERDEAD),
       R"(Io(Os { code: 130, kind: Other, message: "Owner died" }))"},
      {HttpError{HttpError::Kind::Connect, "refused"},
       R"(Http(HttpError { kind: Connect, message: "refused" }))"},
      {JsonError{JsonError::Category::Data, "missing field `model`", "messages", 1, 23},
       R"(Json(JsonError { category: Data, message: "missing field `model`", path: "messages", line: 1, column: 23 }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(ErrorForms, WrappingVariantsKeepTheirCause) {
  const Error config = ConfigError::validation("v");
  // The ASSERT guards the dereference on the next line by ending the test if the pointer is null.
  ASSERT_NE(config.config_cause(), nullptr);
  EXPECT_EQ(config.config_cause()->text(), "v");
  EXPECT_EQ(config.http_cause(), nullptr);
  // detail() is empty for a wrapping variant, since the text lives in the wrapped error; for a
  // plain text variant such as routing it is the other way round.
  EXPECT_EQ(config.detail(), "");

  const Error io = IoError::from_errno(ENOENT);
  ASSERT_NE(io.io_cause(), nullptr);
  EXPECT_EQ(io.io_cause()->code, ENOENT);
  EXPECT_EQ(io.kind(), ErrorKind::Io);

  const Error text = Error::routing("r");
  EXPECT_EQ(text.detail(), "r");
  EXPECT_EQ(text.config_cause(), nullptr);
  EXPECT_EQ(text.io_cause(), nullptr);
}

TEST(ErrorForms, ConfigErrorKeepsItsUnderlyingError) {
  const ConfigError read = ConfigError::file_read(IoError::from_errno(EACCES));
  ASSERT_NE(read.io_cause(), nullptr);
  // The stored message already includes the "(os error 13)" suffix, while the Os form in debug()
  // prints the description without it.
  EXPECT_EQ(read.io_cause()->message, "Permission denied (os error 13)");
  EXPECT_EQ(read.yaml_cause(), nullptr);
  // text() is empty when the ConfigError wraps another error, so callers have to go to the cause
  // or to display() for the reason.
  EXPECT_EQ(read.text(), "");

  const ConfigError parse = ConfigError::parse(YamlError{"m"});
  ASSERT_NE(parse.yaml_cause(), nullptr);
  EXPECT_EQ(parse.kind(), ConfigError::Kind::Parse);
  EXPECT_EQ(ConfigError::not_found("t").io_cause(), nullptr);
}

}  // namespace
}  // namespace quorvane
