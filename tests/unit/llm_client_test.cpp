// The local model client against a fake local model on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"
#include "client/http_client.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"
#include "support/chat_builders.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "llm_test_support.hpp"
#include "types/chat_codec.hpp"
#include "types/content.hpp"

namespace quorvane::llm {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeServer;
using quorvane::testing::Responder;
using quorvane::testing::user;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Result = std::expected<types::ChatCompletionResponse, Error>;

using quorvane::testing::completion_body;
using test_support::kPath;

using quorvane::testing::run;

// Runs chat completions through LlmClient against a FakeServer and checks the bytes sent, the
// result or error returned, and the log lines. The usual path is to register a Responder for
// kPath, build a client with config_for and make_client, make one blocking call, then inspect the
// outcome. A log Capture has to exist before the call whose lines it should hold. Tests that end a
// call from outside go through end_pending_call, which keeps the call waiting on a loop in another
// thread and acts on it there.
config::LlmConfig config_for(const std::string& endpoint, std::uint64_t timeout_secs = 30) {
  config::LlmConfig config;
  config.endpoint = endpoint;
  config.timeout_secs = timeout_secs;
  return config;
}

// One classifier-shaped call: the system prompt "S" and one user message.
Result call(const LlmClient& client, std::string text = "U") {
  std::vector<types::ChatMessage> messages{user(std::move(text))};
  std::optional<std::string> system_prompt{"S"};
  // Blocks until the coroutine has finished, so callers can inspect the result and the log right
  // afterwards.
  return run(client.chat_completion(std::move(messages), std::move(system_prompt), std::nullopt));
}

// Unwraps a newly created client. Use it only with a config that create accepts, because the value
// is moved straight out of the expected.
LlmClient make_client(config::LlmConfig config) {
  auto client = LlmClient::create(std::move(config));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Keeps only lines logged under exactly this target, so that output of other components cannot
// upset the exact matches. The trailing colon and space matter: a line from a nested target such
// as quorvane::llm::x would not match.
std::vector<std::string> llm_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (auto& line : capture.lines()) {
    if (line.find(" quorvane::llm: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The request that call produces with the default settings. It is compared as text, so key order
// and number format count: 0.1 must appear as such, not as 0.10000000149011612, which a float
// widened to double would give.
constexpr std::string_view kDefaultBody =
    R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"S"},)"
    R"({"role":"user","content":"U"}],"temperature":0.1,"top_p":0.9,"stream":false})";

TEST(LlmClient, SendsExactBodyWithDefaults) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(200, completion_body("hi")));
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(types::text_content(result->choices.at(0).message.content), "hi");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].body, kDefaultBody);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // With the default config the header is absent altogether.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

// These three settings can be configured but are not sent: the body must equal the one produced
// without them.
TEST(LlmClient, CarriedOnlySettingsChangeNothingInTheBody) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(200, completion_body("hi")));
  config::LlmConfig config = config_for(server.url(kPath));
  config.top_k = 1;
  config.repeat_penalty = 2.5F;
  config.max_context = 3;
  const LlmClient client = make_client(config);

  ASSERT_TRUE(call(client).has_value());

  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, kDefaultBody);
}

// Checks the encoder directly, without a server. With no system prompt there is no system message
// at all, a whole number keeps its decimal point (1.0), and a tool without parameters gets an
// explicit null.
TEST(LlmClient, BodyWithoutSystemPromptHasToolsAfterStream) {
  config::LlmConfig config;
  config.model = "m";
  config.temperature = 0.5F;
  config.top_p = 1.0F;
  types::Tool tool;
  tool.type = "function";
  tool.function.name = "ls";
  tool.function.description = "list";
  std::vector<types::Tool> tools{tool};
  EXPECT_EQ(encode_chat_request(config, {user("U")}, std::nullopt, tools),
            R"({"model":"m","messages":[{"role":"user","content":"U"}],"temperature":0.5,)"
            R"("top_p":1.0,"stream":false,"tools":[{"type":"function","function":{"name":"ls",)"
            R"("description":"list","parameters":null}}]})");
}

TEST(LlmClient, RefusedConnectionIsHttpErrorAndLogged) {
  log::Capture capture;
  // Nothing is expected to listen on a port just reported as free, so the connection is refused.
  const LlmClient client = make_client(config_for(
      "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + std::string(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), ErrorKind::Http);
  // Has to be a fatal assertion, since the expected log line below is built by dereferencing this
  // cause.
  ASSERT_NE(result.error().http_cause(), nullptr);
  EXPECT_THAT(llm_lines(capture), ElementsAre("ERROR quorvane::llm: LLM request error: " +
                                              result.error().http_cause()->display()));
}

TEST(LlmClient, InvalidEndpointFailsEachCallNotTheBuild) {
  log::Capture capture;
  // Creation succeeds even with an unusable endpoint. The error appears on each call, with the
  // same kind and log prefix as a refused connection; the rest of the wording is left open.
  auto client = LlmClient::create(config_for("not a url"));
  ASSERT_TRUE(client.has_value());

  const Result result = call(*client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  EXPECT_THAT(llm_lines(capture),
              ElementsAre(StartsWith("ERROR quorvane::llm: LLM request error: ")));
}

TEST(LlmClient, StallBeforeHeadTimesOutAndClosesTheConnection) {
  FakeServer server;
  server.on(std::string(kPath), Responder::stall());
  log::Capture capture;
  // The 1 is the timeout in seconds and comes back in both the error text and the log line.
  const LlmClient client = make_client(config_for(server.url(kPath), 1));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(result.error().display(), "Timeout error: LLM request timed out after 1s");
  EXPECT_THAT(llm_lines(capture), ElementsAre("ERROR quorvane::llm: LLM request timeout after 1s"));
  // Returning an error is not enough: the connection must be closed too, or each timeout would
  // leave one behind. The 5 seconds only bound the wait for the server to notice.
  EXPECT_TRUE(server.wait_for_client_close(1, 5000ms));
}

TEST(LlmClient, ErrorStatusIsLoggedWithReasonPhraseAndBody) {
  FakeServer server;
  server.on(std::string(kPath),
            Responder::whole(500, "overloaded", {{"Content-Type", "text/plain"}}));
  log::Capture capture;
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  // The returned detail puts a colon before the body, whereas the log line below uses a dash.
  EXPECT_EQ(result.error().detail(),
            "Request failed with status 500 Internal Server Error: overloaded");
  EXPECT_THAT(llm_lines(capture),
              ElementsAre("ERROR quorvane::llm: LLM request failed: 500 Internal Server Error - "
                          "overloaded"));
}

// In ISO-8859-1 the byte E9 is an accented e; in the UTF-8 error text it must become the two bytes
// C3 A9. Passing the body through unchanged would leave invalid UTF-8 in the message.
TEST(LlmClient, ErrorBodyIsDecodedByItsCharset) {
  FakeServer server;
  server.on(std::string(kPath),
            Responder::whole(503, "caf\xE9 ferm\xE9",
                             {{"Content-Type", "text/plain; charset=ISO-8859-1"}}));
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "LLM inference error: Request failed with status 503 Service Unavailable: "
            "caf\xC3\xA9 ferm\xC3\xA9");
}

TEST(LlmClient, UnreadableErrorBodyIsTheEmptyText) {
  FakeServer server;
  // The response announces 1000 bytes but ends after the 7 of "partial". The status is still
  // reported, while the incomplete text is dropped and not quoted.
  Responder cut = Responder::cut_body("partial", 1000);
  cut.status = 502;
  server.on(std::string(kPath), cut);
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), "Request failed with status 502 Bad Gateway: ");
}

// The usage object is required even in a response with status 200, and the error names the missing
// field. Unlike an error status, a parse failure is only returned to the caller, without a log
// line from this target.
TEST(LlmClient, SuccessWithoutUsageIsAParseFailureAndNotLogged) {
  FakeServer server;
  server.on(std::string(kPath),
            Responder::whole(200, R"({"id":"c1","object":"chat.completion","created":1,)"
                                  R"("model":"m","choices":[]})"));
  log::Capture capture;
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  EXPECT_THAT(result.error().detail(), StartsWith("Failed to parse LLM response: "));
  EXPECT_THAT(result.error().detail(), ::testing::HasSubstr("usage"));
  EXPECT_THAT(llm_lines(capture), IsEmpty());
}

TEST(LlmClient, BodyCutMidwayIsAParseFailure) {
  FakeServer server;
  // The status is 200 here, so a broken transfer counts as a parse failure of kind Llm, not as an
  // Http error.
  server.on(std::string(kPath), Responder::cut_body(R"({"id":"c1")", 1000));
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  EXPECT_THAT(result.error().detail(), StartsWith("Failed to parse LLM response: "));
}

// An empty choices list is a valid answer as long as usage is present, even with zero counts. Code
// that takes the first choice must therefore check for emptiness itself.
TEST(LlmClient, EmptyChoicesDecode) {
  FakeServer server;
  server.on(
      std::string(kPath),
      Responder::whole(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m",)"
                            R"("choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
                            R"("total_tokens":0}})"));
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(result->choices.empty());
}

TEST(LlmClient, HugeTimeoutMeansNoDeadline) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(200, completion_body("hi")));
  const LlmClient client =
      make_client(config_for(server.url(kPath), std::numeric_limits<std::uint64_t>::max()));

  const Result result = call(client);

  ASSERT_TRUE(result.has_value()) << result.error().display();
}

// Zero means that the time is already up, not that there is no limit. Either error kind is
// accepted, and the test does not check whether the request reached the server.
TEST(LlmClient, ZeroTimeoutFailsAtOnce) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(200, completion_body("hi")));
  const LlmClient client = make_client(config_for(server.url(kPath), 0));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().kind() == ErrorKind::Timeout ||
              result.error().kind() == ErrorKind::Http)
      << result.error().display();
}

TEST(LlmClient, LargeNonJsonBodyUpToOneMibIsReadAndRejected) {
  FakeServer server;
  // Exactly 1048576 bytes, the largest size still accepted, so the error must come from the JSON
  // parser and not from the size limit.
  server.on(std::string(kPath), Responder::large(1024 * 1024));
  const LlmClient client = make_client(config_for(server.url(kPath)));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().detail(), StartsWith("Failed to parse LLM response: "));
}

TEST(LlmClient, AnswerOverOneMibIsAnLlmErrorAndTheTransferStopsThere) {
  FakeServer server;
  // Over the cap, then nothing: reading to the end would wait for the client limit.
  server.on(std::string(kPath), Responder::stall_mid_body(std::string(1024 * 1024 + 1, 'x'), 64 << 20));
  const LlmClient client = make_client(config_for(server.url(kPath)));
  log::Capture capture;

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  EXPECT_EQ(result.error().display(), "LLM inference error: Response body exceeds 1048576 bytes");
  // The client has to hang up by itself, because the server still owes most of the announced 64
  // MiB. The 5 seconds are well below the default timeout of 30, so a close caused by that timeout
  // would come too late.
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));
  // Checks all captured lines, not just those of the llm target.
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST(LlmClient, StallInTheBodyIsCutByTheClientLimit) {
  FakeServer server;
  server.on(std::string(kPath), Responder::stall_mid_body(R"({"id":)", 1000));
  const LlmClient client = make_client(config_for(server.url(kPath), 1));

  const Result result = call(client);

  ASSERT_FALSE(result.has_value());
  // A timeout after the head has arrived surfaces as an unreadable response of kind Llm, whereas a
  // stall before the head gives kind Timeout.
  EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
  EXPECT_THAT(result.error().detail(), StartsWith("Failed to parse LLM response: "));
}

// Counts this process's open descriptors through Linux's /proc. The directory iterator holds one
// itself while counting, which adds the same amount to each result, so only comparisons between
// two counts are meaningful.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(LlmClient, BurstOfFailuresLeavesNoDescriptorBehind) {
  FakeServer server;
  server.on("/error", Responder::whole(500, "overloaded", {{"Content-Type", "text/plain"}}));
  server.on("/cut", Responder::cut_body("{", 100));
  server.on("/junk", Responder::whole(200, "not json"));
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
  // Taken once the server is running, so that its own sockets are part of the baseline.
  const std::size_t before = open_descriptors();
  {
    const std::string urls[] = {server.url("/error"), server.url("/cut"), server.url("/junk"),
                                refused};
    for (const auto& url : urls) {
      // One client serves ten failing calls and is destroyed before the next URL, which makes 40
      // failures in all. A leak per call or per client would both show in the final count.
      const LlmClient client = make_client(config_for(url));
      for (int i = 0; i < 10; ++i) EXPECT_FALSE(call(client).has_value());
    }
  }
  // The fake server, in this process too, closes its side once it notices the
  // client left: give it a moment.
  for (int i = 0; i < 100 && open_descriptors() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_descriptors(), before);
}

// Starts a call that the local model never answers, runs `end` on the call's loop once
// the request has arrived, and returns how the call ended (nothing after 5 s).
std::optional<Result> end_pending_call(const LlmClient& client, const FakeServer& server,
                                       const std::function<void(boost::asio::cancellation_signal&)>& end) {
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  std::vector<types::ChatMessage> messages{user("U")};
  // Binding the slot to the completion token lets cancel reach the coroutine, and use_future hands
  // the outcome to this thread while the loop runs on another.
  auto done = boost::asio::co_spawn(
      ioc, client.chat_completion(std::move(messages), std::nullopt, std::nullopt),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Started only after co_spawn has queued the call, because run returns at once when the loop has
  // no work.
  std::thread runner([&ioc] { ioc.run(); });
  // A cancellation signal must not be emitted while the loop's thread is using it, so the action
  // is posted to that loop. If no request arrives, nothing is posted.
  if (server.wait_for_requests(1, 5000ms)) boost::asio::post(ioc, [&] { end(cancel); });
  const bool finished = done.wait_for(5s) == std::future_status::ready;
  // Without the stop, a call that is still pending would keep run going and the join below would
  // hang. The join must come before returning, since the thread and the posted action refer to
  // locals of this function.
  if (!finished) ioc.stop();
  runner.join();
  // An unfinished call leaves the future without a value, so calling get here would block.
  if (!finished) return std::nullopt;
  return done.get();
}

TEST(LlmClient, CancellingTheCallClosesTheConnectionAndLogsNothing) {
  FakeServer server;
  server.on(std::string(kPath), Responder::stall());
  log::Capture capture;
  const LlmClient client = make_client(config_for(server.url(kPath)));
  const auto ended = end_pending_call(client, server, [](boost::asio::cancellation_signal& cancel) {
    // The server never answers, so the call can end early only through this signal.
    cancel.emit(boost::asio::cancellation_type::terminal);
  });

  ASSERT_TRUE(ended);
  const Result& result = *ended;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_cancellation(result.error()));
  EXPECT_TRUE(server.wait_for_client_close(1, 5000ms));
  EXPECT_THAT(llm_lines(capture), IsEmpty());
}

// Hands calls to a curl client that the test can destroy while a call waits.
class StoppableClient final : public client::HttpClient {
 public:
  explicit StoppableClient(std::shared_ptr<client::HttpClient> inner) : inner_(std::move(inner)) {}
  // Gives up this object's reference, which destroys the inner client if no one else holds one. No
  // call may be started afterwards, because post and stream dereference the pointer.
  void stop() { inner_.reset(); }
  boost::asio::awaitable<std::expected<client::WholeResponse, HttpError>> post(client::PostRequest request) override {
    // Passes the inner awaitable on without being a coroutine itself, so the wrapper keeps no
    // extra reference that would hold the inner client alive during the call.
    return inner_->post(std::move(request));
  }
  boost::asio::awaitable<std::expected<client::StreamResponse, HttpError>> stream(
      client::PostRequest request) override {
    return inner_->stream(std::move(request));
  }

 private:
  std::shared_ptr<client::HttpClient> inner_;
};

// A client stopped under the call is not the caller leaving: the caller still waits
// for an answer (the pipeline then asks the keyword classifier), so it is not
// reported as a cancellation.
TEST(LlmClient, AClientShutDownUnderTheCallIsNotACancellation) {
  FakeServer server;
  server.on(std::string(kPath), Responder::stall());
  auto curl = client::make_curl_client({});
  ASSERT_TRUE(curl);
  // Moves the curl client in, so the test keeps no reference of its own and stop can really
  // destroy it.
  auto stoppable = std::make_shared<StoppableClient>(std::move(*curl));
  const LlmClient client(config_for(server.url(kPath)), stoppable);
  log::Capture capture;
  // Leaves the signal unused: the call has to end because its client disappears, not because it
  // was cancelled.
  const auto ended = end_pending_call(client, server, [&](boost::asio::cancellation_signal&) { stoppable->stop(); });

  ASSERT_TRUE(ended);
  const Result& result = *ended;
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(is_cancellation(result.error()));
  ASSERT_NE(result.error().http_cause(), nullptr);
  EXPECT_EQ(result.error().http_cause()->kind, HttpError::Kind::ShutDown);
  EXPECT_TRUE(server.wait_for_client_close(1, 5000ms));
  // Unlike a cancelled call, this one is logged as a request error.
  EXPECT_THAT(llm_lines(capture), ElementsAre(::testing::HasSubstr("ERROR quorvane::llm: LLM request error: the HTTP client was shut down")));
}

}  // namespace
}  // namespace quorvane::llm
