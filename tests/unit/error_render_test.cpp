// HTTP rendering of Error values: status, code word and the JSON body.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quorvane {
namespace {

// Checks how into_response turns an Error into an HTTP status and a JSON body that holds a code
// word and the escaped display() text. The main table has one row for each entry of kErrorInfo, in
// the order of ErrorKind, so a new kind needs a row in the matching place. The remaining tests
// cover escaping, nested prefixes and the naming rule for the code words.
struct RenderCase {
  Error error;
  int status;
  std::string body;
};

TEST(ErrorRender, EveryVariantHasItsStatusCodeAndMessage) {
  // Failures of the model, the upstream or an HTTP call give 502 and a timeout 504; bad JSON and
  // invalid requests give 400, image errors 422, and the rest 500. The I/O row needs the raw
  // string delimiter x, because its message has a closing parenthesis followed by a quote, which
  // would end a plain raw string early.
  const std::vector<RenderCase> cases{
      {ConfigError::validation("server.bind must not be empty"), 500,
       R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: server.bind must not be empty"}})"},
      {HttpError{HttpError::Kind::Connect, "connection refused"}, 502,
       R"({"error":{"code":"HTTP_ERROR","message":"HTTP request error: connection refused"}})"},
      {JsonError{JsonError::Category::Data, "missing field `model`", "", 1, 23}, 400,
       R"({"error":{"code":"JSON_ERROR","message":"JSON error: missing field `model` at line 1 column 23"}})"},
      {Error::llm("no answer"), 502,
       R"({"error":{"code":"LLM_ERROR","message":"LLM inference error: no answer"}})"},
      {Error::intent("bad label"), 500,
       R"({"error":{"code":"INTENT_ERROR","message":"Intent classification error: bad label"}})"},
      {Error::image("too big"), 422,
       R"({"error":{"code":"IMAGE_ERROR","message":"Image processing error: too big"}})"},
      {IoError::from_errno(EADDRINUSE), 500,
       R"x({"error":{"code":"IO_ERROR","message":"IO error: Address already in use (os error 98)"}})x"},
      {Error::timeout("30s passed"), 504,
       R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: 30s passed"}})"},
      {Error::invalid_request("no messages"), 400,
       R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: no messages"}})"},
      {Error::upstream("Failed to call upstream: error sending request"), 502,
       R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: error sending request"}})"},
      {Error::routing("no route"), 500,
       R"({"error":{"code":"ROUTING_ERROR","message":"Routing error: no route"}})"},
      {Error::tool_execution("denied"), 500,
       R"({"error":{"code":"TOOL_EXECUTION_ERROR","message":"Tool execution error: denied"}})"},
  };
  // Stops before the loop if an entry of kErrorInfo has no row here, or a row has no entry.
  ASSERT_EQ(cases.size(), kErrorInfo.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    // The row index serves as the expected kind: Timeout is the eighth row, so its kind must have
    // the value 7.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);  // declaration order
    const ErrorResponse response = into_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(ErrorRender, MessageEscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string detail;
    std::string message_json;
  };
  const std::vector<Case> cases{
      {R"(say "hi")", R"(say \"hi\")"},
      {"a\\b", R"(a\\b)"},
      {"line1\nline2\r\n", R"(line1\nline2\r\n)"},
      {"\b\t\f", R"(\b\t\f)"},
      {std::string("nul\0x", 5), R"(nul\u0000x)"},
      {"\x01\x1b\x1f", R"(\u0001\u001b\u001f)"},
      {"del\x7f / \xc3\xa9 \xe2\x82\xac", "del\x7f / \xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_json);
    EXPECT_EQ(into_response(Error::invalid_request(c.detail)).body,
              R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: )" +
                  c.message_json + "\"}}");
  }
}

TEST(ErrorRender, ConfigErrorMessageCarriesBothPrefixes) {
  const Error error =
      ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
  // The outer Error and the inner ConfigError each add a prefix, outermost first.
  EXPECT_EQ(error.display(),
            "Configuration error: Invalid configuration: routing.confidence_threshold must be "
            "between 0.0 and 1.0");
  EXPECT_EQ(into_response(error).status, 500);
}

TEST(ErrorRender, InfoTableCodesEndInErrorExceptInvalidRequest) {
  // Walking the table itself applies the suffix rule to new entries without any edit here.
  for (const ErrorInfo& info : kErrorInfo) {
    if (info.name == "InvalidRequest") {
      EXPECT_EQ(info.code, "INVALID_REQUEST");
    } else {
      EXPECT_TRUE(info.code.ends_with("_ERROR")) << info.code;
    }
  }
}

}  // namespace
}  // namespace quorvane
