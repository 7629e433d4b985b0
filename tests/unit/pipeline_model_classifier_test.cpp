// The model-based intent classifier: reading the model's answer, and whole
// classifications against a fake local model on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"
#include "log/log.hpp"
#include "pipeline/model_classifier.hpp"
#include "support/chat_builders.hpp"
#include "support/fake_server.hpp"
#include "llm_test_support.hpp"
#include "types/chat_codec.hpp"
#include "types/json/parse.hpp"

namespace quorvane::pipeline {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Chunk;
using quorvane::testing::FakeServer;
using quorvane::testing::message;
using quorvane::testing::Responder;
using ::testing::StartsWith;
using types::Intent;
using types::IntentClassification;

using quorvane::testing::completion_body;
using llm::test_support::kPath;
// Only this prefix is compared, because the text after it comes from the JSON parser and differs
// with the input.
constexpr std::string_view kParseFailure = "Failed to parse intent classification: ";

using quorvane::testing::run;

// Leaving out the last argument means no sub-intent, which is what most rows expect.
IntentClassification classification(Intent intent, float confidence, std::string reasoning,
                                    std::optional<std::string> sub_intent = std::nullopt) {
  return {intent, confidence, std::move(reasoning), std::move(sub_intent)};
}

// One model answer and what reading it must give. The name is printed on failure, as the answers
// themselves are hard to tell apart.
struct ParseCase {
  std::string name;
  std::string answer;
  std::optional<IntentClassification> expected;  // nothing: the parse failure
};

TEST(ParseClassificationResponse, AnswerShapes) {
  // Any answer whose cut-out part is valid JSON gives a classification, with Unknown, 0 and a
  // stock reasoning for what is absent or has the wrong type; even an array or a bare string does.
  // Only invalid JSON is an error. In "fenced with [ inside a string" the cut starts at the
  // bracket within the reasoning, leaving [ls]"}, which does not parse. Confidence is passed
  // through without clamping, so 150 and -0.5 survive.
  const ParseCase kCases[] = {
      {"fenced",
       "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.95, \"reasoning\": \"lists "
       "files\"}\n```",
       classification(Intent::Shell, 0.95F, "lists files")},
      {"fenced without closing fence", "```json {\"intent\":\"META\"}",
       classification(Intent::Meta, 0.0F, "No reasoning provided")},
      {"fenced with [ inside a string",
       "```json\n{\"intent\": \"SHELL\", \"reasoning\": \"runs [ls]\"}\n```", std::nullopt},
      {"fenced array", "```json\n[1]\n```",
       classification(Intent::Unknown, 0.0F, "No reasoning provided")},
      {"fence without bracket falls to the trimmed text", "```json\nnothing```", std::nullopt},
      {"object with prose around", "Sure! {\"intent\":\"debug\",\"confidence\":1} Hope this helps",
       classification(Intent::Debug, 1.0F, "No reasoning provided")},
      {"object before an array", "[x] {\"intent\":\"REVIEW\"} [y]",
       classification(Intent::Review, 0.0F, "No reasoning provided")},
      {"array", "Answer: [\"SHELL\", 0.9] done",
       classification(Intent::Unknown, 0.0F, "No reasoning provided")},
      {"plain text", "SHELL", std::nullopt},
      {"plain JSON string trimmed", " \n\"SHELL\"\xC2\xA0",
       classification(Intent::Unknown, 0.0F, "No reasoning provided")},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t", std::nullopt},
      {"reversed object range", "} x {", std::nullopt},
      {"adjacent reversed range", "}{", std::nullopt},
      {"reversed array range", "] x [", std::nullopt},
      {"trailing junk inside the range", "{\"intent\":\"SHELL\"} and {oops}", std::nullopt},
      {"unknown intent name", "{\"intent\": \"REFACTOR\"}",
       classification(Intent::Unknown, 0.0F, "No reasoning provided")},
      {"intent not a string", "{\"intent\": 3, \"reasoning\": \"r\"}",
       classification(Intent::Unknown, 0.0F, "r")},
      {"confidence as a string", "{\"intent\":\"SHELL\",\"confidence\":\"0.9\"}",
       classification(Intent::Shell, 0.0F, "No reasoning provided")},
      {"confidence above one", "{\"intent\":\"SHELL\",\"confidence\":150}",
       classification(Intent::Shell, 150.0F, "No reasoning provided")},
      {"negative confidence", "{\"intent\":\"SHELL\",\"confidence\":-0.5}",
       classification(Intent::Shell, -0.5F, "No reasoning provided")},
      {"sub-intent null", "{\"intent\":\"SHELL\",\"sub_intent\":null}",
       classification(Intent::Shell, 0.0F, "No reasoning provided")},
      {"sub-intent text", "{\"intent\":\"SHELL\",\"sub_intent\":\"grep\"}",
       classification(Intent::Shell, 0.0F, "No reasoning provided", "grep")},
      {"sub-intent object", "{\"intent\":\"SHELL\",\"sub_intent\":{}}",
       classification(Intent::Shell, 0.0F, "No reasoning provided")},
      {"intent letter case ignored", "{\"intent\":\"Simple_Code\"}",
       classification(Intent::SimpleCode, 0.0F, "No reasoning provided")},
      {"intent alias", "{\"intent\":\"simplecode\"}",
       classification(Intent::SimpleCode, 0.0F, "No reasoning provided")},
      {"other members ignored", "{\"intent\":\"VISION\",\"extra\":[1],\"reasoning\":\"img\"}",
       classification(Intent::Vision, 0.0F, "img")},
  };
  for (const auto& c : kCases) {
    const auto parsed = ModelClassifier::parse_classification_response(c.answer);
    if (!c.expected) {
      // The assertion has to come first, since error() may only be read when there is no value.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Intent) << c.name;
      EXPECT_THAT(parsed.error().detail(), StartsWith(kParseFailure)) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, *c.expected) << c.name;
  }
}

// After a lowercase json fence the cut starts at the first "[", or else at the first "{", and runs
// up to the closing fence or the end of the text. Without such a fence it goes from the first "{"
// to the last "}", then tries the square brackets, and falls back to the trimmed text. "```JSON"
// is not taken as a fence, so the brace rule handles it. A closing bracket before the opening one
// gives an empty candidate, not the trimmed text.
TEST(ClassificationCandidate, CutRulesInOrder) {
  EXPECT_EQ(classification_candidate("x ```json\n{\"a\":[1]}\n``` y"), "[1]}\n");
  EXPECT_EQ(classification_candidate("```json\n{\"a\":1}\n``` y"), "{\"a\":1}\n");
  EXPECT_EQ(classification_candidate("```json {\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(classification_candidate("```JSON {\"a\":1} ```"), "{\"a\":1}");
  EXPECT_EQ(classification_candidate("a {b} c {d} e"), "{b} c {d}");
  EXPECT_EQ(classification_candidate("a [b] c"), "[b]");
  EXPECT_EQ(classification_candidate("}{"), "");
  EXPECT_EQ(classification_candidate("} x {"), "");
  EXPECT_EQ(classification_candidate("\t plain \r\n"), "plain");
}

TEST(ModelClassifier, FixedTextsHaveTheirSizes) {
  // The sizes catch a stray edit anywhere in these long texts that the checks on the beginning and
  // end would miss.
  EXPECT_EQ(kClassificationPrompt.size(), 872U);
  EXPECT_TRUE(
      kClassificationPrompt.starts_with("You are an intent classifier for a code assistant.\n"));
  EXPECT_TRUE(kClassificationPrompt.ends_with("\n\nOnly output the JSON, nothing else."));
  EXPECT_EQ(kJsonOnlyInstruction.size(), 76U);
}

// Builds a classifier whose client talks to the given endpoint, with every other setting and the
// routing at their defaults. EXPECT is used because ASSERT cannot leave a function that returns a
// value.
ModelClassifier classifier_for(const std::string& endpoint) {
  config::LlmConfig llm;
  llm.endpoint = endpoint;
  auto client = llm::LlmClient::create(llm);
  EXPECT_TRUE(client.has_value());
  return ModelClassifier(std::move(*client), config::RoutingConfig{});
}

// Runs the coroutine to its end, so the tests can treat a classification as an ordinary call.
std::expected<IntentClassification, Error> classify(
    const ModelClassifier& classifier, const std::vector<types::ChatMessage>& messages) {
  return run(classifier.classify(messages));
}

// The "content" of message `index` in a recorded request body.
std::string sent_content(const std::string& body, std::size_t index) {
  auto value = json::parse(body);
  EXPECT_TRUE(value.has_value());
  const auto& messages = *value->as_object()->at("messages").as_array();
  return *messages.at(index).as_object()->at("content").as_string();
}

TEST(ModelClassifier, SendsInstructionAndPromptWithTheLatestUserMessage) {
  FakeServer server;
  server.on(std::string(kPath),
            Responder::whole(
                200, completion_body(R"({"intent":"SHELL","confidence":0.9,"reasoning":"ls"})")));
  const ModelClassifier classifier = classifier_for(server.url(kPath));
  // The wanted message is neither the first user message nor the last message of all, so picking
  // either of those would fail.
  const std::vector<types::ChatMessage> messages{
      message(types::MessageRole::User, "explain this"),
      message(types::MessageRole::Assistant, "sure"),
      message(types::MessageRole::User, "ls -la"),
      message(types::MessageRole::Assistant, "done"),
  };

  const auto result = classify(classifier, messages);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, classification(Intent::Shell, 0.9F, "ls"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(sent_content(requests[0].body, 0), kJsonOnlyInstruction);
  // The request text is just "ls -la": nothing from the earlier turns is sent along.
  EXPECT_EQ(sent_content(requests[0].body, 1),
            std::string(kClassificationPrompt) + "\n\nUser request:\nls -la");
  // Checked on the raw body, as this also fixes the order of the members, which parsing would
  // hide.
  EXPECT_THAT(requests[0].body, StartsWith(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[)"
                                           R"({"role":"system","content":)"));
}

TEST(ModelClassifier, ImageOnlyMessageIsSentWithAnEmptyRequestText) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(200, completion_body(R"({"intent":"VISION"})")));
  const ModelClassifier classifier = classifier_for(server.url(kPath));
  // No text part at all, but the message is not empty, so the model is still asked; the next test
  // covers messages with no content.
  std::vector<types::ContentPart> parts{types::ImagePart{{"http://x/a.png", std::nullopt}}};

  const auto result = classify(classifier, {message(types::MessageRole::User, parts)});

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->intent, Intent::Vision);
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(sent_content(server.requests()[0].body, 1),
            std::string(kClassificationPrompt) + "\n\nUser request:\n");
}

// If the latest user message is empty the search does not go back to an earlier one: after "ls
// -la" followed by "" the result is Unknown. This is a normal result, not an error.
TEST(ModelClassifier, NoNonEmptyLatestUserMessageMeansNoCall) {
  FakeServer server;
  // The server would answer if asked, so a needless call shows up in its list of requests and not
  // as a connection failure.
  server.on(std::string(kPath), Responder::whole(200, completion_body("{}")));
  const ModelClassifier classifier = classifier_for(server.url(kPath));
  const std::vector<std::vector<types::ChatMessage>> conversations{
      {},
      {message(types::MessageRole::System, "be brief")},
      {message(types::MessageRole::User, "ls -la"), message(types::MessageRole::User, "")},
      {message(types::MessageRole::User, std::vector<types::ContentPart>{})},
  };
  for (const auto& conversation : conversations) {
    const auto result = classify(classifier, conversation);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, classification(Intent::Unknown, 0.0F, "No user message found"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// A well-formed reply without choices offers no answer to read. It ends as an Intent error with
// the same prefix as unreadable JSON, not as an Unknown classification.
TEST(ModelClassifier, EmptyChoicesFailToParse) {
  FakeServer server;
  server.on(std::string(kPath),
            Responder::whole(
                200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[],)"
                     R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));
  const ModelClassifier classifier = classifier_for(server.url(kPath));

  const auto result = classify(classifier, {message(types::MessageRole::User, "hello")});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Intent);
  EXPECT_THAT(result.error().detail(), StartsWith(kParseFailure));
}

// The failure happens before there is an answer to parse, so it keeps the client's own wording,
// with status and body, and does not get the parse prefix.
TEST(ModelClassifier, ClientErrorIsReturnedUnchanged) {
  FakeServer server;
  server.on(std::string(kPath), Responder::whole(503, "busy", {{"Content-Type", "text/plain"}}));
  const ModelClassifier classifier = classifier_for(server.url(kPath));

  const auto result = classify(classifier, {message(types::MessageRole::User, "hello")});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "LLM inference error: Request failed with status 503 Service Unavailable: busy");
}

TEST(ModelClassifier, RoutingUsesItsOwnRoutingCopy) {
  config::RoutingConfig routing;
  routing.local_only_intents.clear();
  routing.remote_only_intents = {"shell"};
  // The client is built with a null second argument, which is enough here because a routing
  // decision sends no request.
  const ModelClassifier classifier(llm::LlmClient(config::LlmConfig{}, nullptr), routing);
  // "shell" in the remote list has to match Intent::Shell. Meta is in neither list, as the local
  // one was cleared, and still ends up LocalOnly.
  EXPECT_EQ(classifier.make_routing_decision(classification(Intent::Shell, 1.0F, "r")),
            types::Route::RemoteOnly);
  EXPECT_EQ(classifier.make_routing_decision(classification(Intent::Meta, 1.0F, "r")),
            types::Route::LocalOnly);
}

// All calls reach the local model before any of them gets its answer: the
// client does not serialise them on one connection.
TEST(ModelClassifier, HundredConcurrentClassificationsOverlap) {
  constexpr std::size_t kCalls = 100;
  FakeServer server;
  Responder gated = Responder::whole(200, "");
  // The server holds this body back until the gate "go" is opened, so no call can finish before
  // the test allows it.
  gated.parts = {Chunk{completion_body(R"({"intent":"META","confidence":0.9})"), 0ms, "go"}};
  server.on(std::string(kPath), gated);
  const ModelClassifier classifier = classifier_for(server.url(kPath));
  // The classifier and the messages are declared before the io_context, so they outlive every
  // coroutine that may still refer to them.
  const std::vector<types::ChatMessage> messages{message(types::MessageRole::User, "who are you")};

  boost::asio::io_context ioc;
  std::vector<std::future<std::expected<IntentClassification, Error>>> results;
  for (std::size_t i = 0; i < kCalls; ++i) {
    // This only queues the coroutine; nothing runs until the runner thread calls ioc.run(), by
    // which time there is work and run() does not return at once.
    results.push_back(
        boost::asio::co_spawn(ioc, classifier.classify(messages), boost::asio::use_future));
  }
  std::thread runner([&ioc] { ioc.run(); });
  // This is the actual proof of overlap: all 100 requests must arrive while none has been
  // answered. If calls waited for each other, the count would stop short of 100 and the wait would
  // time out.
  const bool all_arrived = server.wait_for_requests(kCalls, 20000ms);
  // Opened even when some requests did not arrive, so that the waiting calls can finish and the
  // test can end.
  server.open_gate("go");
  std::size_t succeeded = 0;
  for (auto& result : results) {
    // get() on a future that is not ready would block without limit, so the first timeout ends the
    // count and the check on succeeded fails.
    if (result.wait_for(20s) != std::future_status::ready) break;
    const auto classification = result.get();
    if (classification && classification->intent == Intent::Meta) ++succeeded;
  }
  // Makes run() return even if calls are left unfinished; otherwise the join could hang.
  ioc.stop();
  runner.join();

  // The checks wait until the thread is joined, because destroying a joinable std::thread ends the
  // program.
  EXPECT_TRUE(all_arrived);
  EXPECT_EQ(succeeded, kCalls);
  // More than one connection is all that is asked; how many the client opens for 100 calls is left
  // free.
  EXPECT_GT(server.connections(), 1U);
}

}  // namespace
}  // namespace quorvane::pipeline
