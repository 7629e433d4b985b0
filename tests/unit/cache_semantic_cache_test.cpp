/*
 * Tests the cache that finds a stored key for a question similar to an earlier one. A request
 * becomes a text and a partition, the embeddings endpoint (here a FakeServer) turns the text into
 * a vector, and the SemanticIndex compares that vector with those of the same partition. remember
 * finishes in the background, so tests wait for the index to grow before they call find. The
 * number of requests the fake server recorded shows when an embedding was made, reused or not
 * needed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cache/semantic_cache.hpp"
#include "cache_test_support.hpp"
#include "log/log.hpp"
#include "support/chat_builders.hpp"
#include "support/fake_server.hpp"
#include "types/json/parse.hpp"

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Responder;
using testing::on_loop;

constexpr std::string_view kFrance = "What is the capital of France?";

// Model and system message are the same for each question, so two requests built here differ only
// in the user's text.
types::ChatCompletionRequest asking(std::string_view question) {
  types::ChatCompletionRequest request;
  request.model = "gpt-4o-mini";
  request.messages = {testing::message(types::MessageRole::System, "You answer in one line."),
                      testing::user(std::string(question))};
  return request;
}

// The numbers are pasted in unchecked, which lets a test send content that is no valid vector,
// such as NaN or quoted strings.
std::string embedding_body(const std::string& numbers) {
  return R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)" + numbers +
         R"(]}],"model":"nomic-embed-text"})";
}

// Answers each input with the vector the test gave for it (as JSON numbers).
void serve_embeddings(FakeServer& server, std::map<std::string, std::string> vectors) {
  // The handler owns the map, because it is called after this function has returned.
  server.on("/v1/embeddings", [vectors = std::move(vectors)](const testing::RecordedRequest& request) {
    const auto body = json::parse(request.body);
    const auto* input = body ? body->as_object()->find("input")->second.as_string() : nullptr;
    const auto found = input != nullptr ? vectors.find(*input) : vectors.end();
    // A text the test did not list gets an error instead of some default vector, so an unexpected
    // input cannot turn into a hit.
    if (found == vectors.end()) return Responder::whole(500, R"({"error":"unknown input"})");
    return Responder::whole(200, embedding_body(found->second));
  });
}

std::shared_ptr<client::HttpClient> http_client() {
  auto client = client::make_curl_client(client::ClientOptions{60s});
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

// The index comes from the test, which can fill it beforehand, watch its size and keep it across
// several caches.
std::shared_ptr<SemanticCache> make_cache(asio::any_io_executor executor, std::shared_ptr<SemanticIndex> index,
                                          std::string url, std::chrono::milliseconds timeout = 2000ms) {
  EmbeddingsOptions options;
  options.url = std::move(url);
  options.model = "nomic-embed-text";
  options.timeout = timeout;
  auto embeddings = std::make_shared<EmbeddingsClient>(http_client(), std::move(options));
  return std::make_shared<SemanticCache>(std::move(executor), std::move(index), std::move(embeddings),
                                         SemanticOptions{});
}

TEST(SemanticCache, AnswersASimilarQuestionOfTheSamePartitionOnly) {
  FakeServer server;
  // The vectors have length 1, so their dot product is the similarity: 0.95 between the two France
  // questions and 0 for Everest. "List the files" has the same vector as the first question and
  // would match if it were compared at all.
  serve_embeddings(server, {{std::string(kFrance), "1,0,0,0"},
                            {"Capital of France?", "0.95,0.3122499,0,0"},
                            {"How tall is Everest?", "0,1,0,0"},
                            {"List the files", "1,0,0,0"}});
  auto index = std::make_shared<SemanticIndex>(SemanticIndexOptions{});
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto cache = make_cache(executor, index, server.url("/v1/embeddings"));
    EXPECT_FALSE((co_await cache->find(asking(kFrance), "tenant-a")).has_value());  // empty: not asked
    cache->remember(asking(kFrance), "tenant-a", "key-france");
    EXPECT_TRUE(co_await testing::eventually([&] { return index->size() == 1; }, 5s));

    EXPECT_EQ(co_await cache->find(asking("Capital of France?"), "tenant-a"), "key-france");
    EXPECT_EQ(co_await cache->find(asking("How tall is Everest?"), "tenant-a"), std::nullopt);
    EXPECT_EQ(co_await cache->find(asking("Capital of France?"), "tenant-b"), std::nullopt);
    auto agent_step = asking("List the files");
    // Tools mark the request as an agent step, which must find nothing even in a partition that
    // holds an entry.
    agent_step.tools = std::vector<types::Tool>{types::Tool{"function", {"list_files"}}};
    EXPECT_EQ(co_await cache->find(agent_step, "tenant-a"), std::nullopt);
  });
  // remember, then one call per new text; tenant-b holds no entry (nothing to embed
  // for) and the agent step is never embedded.
  EXPECT_EQ(server.requests().size(), 3U);
  const auto body = json::parse(server.requests().front().body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body->as_object()->at("model").as_string(), "nomic-embed-text");
}

TEST(SemanticCache, RememberReusesTheEmbeddingFindJustMade) {
  FakeServer server;
  serve_embeddings(server, {{std::string(kFrance), "1,0,0,0"}, {"Seed", "0,1,0,0"}});
  auto index = std::make_shared<SemanticIndex>(SemanticIndexOptions{});
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto cache = make_cache(executor, index, server.url("/v1/embeddings"));
    // The partition needs an entry first, because find asks for no embedding while there is
    // nothing to compare with.
    cache->remember(asking("Seed"), "t", "key-seed");
    EXPECT_TRUE(co_await testing::eventually([&] { return index->size() == 1; }, 5s));
    EXPECT_EQ(co_await cache->find(asking(kFrance), "t"), std::nullopt);  // a miss, embedded
    cache->remember(asking(kFrance), "t", "key-france");                  // the same text
    EXPECT_TRUE(co_await testing::eventually([&] { return index->size() == 2; }, 5s));
    EXPECT_EQ(co_await cache->find(asking(kFrance), "t"), "key-france");
  });
  // One call for "Seed" and one for the first find; the remember and the find after it both use
  // the vector already made.
  EXPECT_EQ(server.requests().size(), 2U);
}

// Every way the endpoint can fail leaves the exact cache alone: nothing is found, and
// all of them together write one warning.
TEST(SemanticCache, EmbeddingFailuresFindNothingWithOneWarning) {
  auto index = std::make_shared<SemanticIndex>(SemanticIndexOptions{});
  // Takes the partition from semantic_query, so the entry added by hand lies where find will look.
  // In an empty partition find would not call the endpoint, and the failure cases would pass
  // without testing anything.
  const auto base = semantic_query(asking(kFrance), "t");
  const std::vector<float> stored{1, 0, 0, 0};
  ASSERT_TRUE(index->add(stored, base->partition, "key-france"));

  struct Case {
    std::string name;
    std::optional<Responder> responder;  // nothing: a port nobody listens on
    bool found;
  };
  std::vector<Case> cases;
  // Scaled to length 1 this is 1,0,0,0, the stored vector. The hit shows that the misses after it
  // come from the bad answers and not from the setup.
  cases.push_back({"a good answer (the control)", Responder::whole(200, embedding_body("2,0,0,0")), true});
  cases.push_back({"refused", std::nullopt, false});
  cases.push_back({"status 500", Responder::whole(500, R"({"error":"model not loaded"})"), false});
  // Three numbers cannot be compared with the stored four.
  cases.push_back({"another dimension", Responder::whole(200, embedding_body("1,0,0")), false});
  cases.push_back({"NaN", Responder::whole(200, embedding_body("NaN,0,0,0")), false});
  // Valid JSON and within the range of a double, but above the largest float, about 3.4e38.
  cases.push_back({"too large for a float", Responder::whole(200, embedding_body("1e39,0,0,0")), false});
  // A vector of length 0 has no direction and cannot be scaled to length 1.
  cases.push_back({"all zero", Responder::whole(200, embedding_body("0,0,0,0")), false});
  cases.push_back({"strings", Responder::whole(200, embedding_body(R"("1","0","0","0")")), false});
  cases.push_back({"no data", Responder::whole(200, R"({"object":"list","data":[]})"), false});
  cases.push_back({"not JSON", Responder::whole(200, "<html>busy</html>"), false});
  cases.push_back({"too slow", Responder::stall(), false});

  // Opened once around all the cases, so the single line expected below covers ten failures, each
  // with a new cache and a new client.
  log::Capture capture("quorvane::cache=warn");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    std::string url = server.url("/v1/embeddings");
    if (c.responder) {
      server.on("/v1/embeddings", std::move(*c.responder));
    } else {
      url = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/v1/embeddings";
    }
    on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      // The short timeout keeps the case that never gets an answer from holding up the test.
      auto cache = make_cache(executor, index, url, 300ms);
      const auto found = co_await cache->find(asking(kFrance), "t");
      EXPECT_EQ(found.has_value(), c.found);
    });
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines.front().starts_with("WARN quorvane::cache: Similarity cache: embeddings from http://127.0.0.1:"))
      << lines.front();
  EXPECT_NE(lines.front().find("only exact matches are answered"), std::string::npos) << lines.front();
}

TEST(SemanticCache, AFindCancelledBecauseTheClientLeftWarnsNothing) {
  auto index = std::make_shared<SemanticIndex>(SemanticIndexOptions{});
  const std::vector<float> stored{1, 0, 0, 0};
  // Without a stored entry find would end before calling the endpoint, and there would be nothing
  // to cancel.
  ASSERT_TRUE(index->add(stored, semantic_query(asking(kFrance), "t")->partition, "key-france"));
  FakeServer server;
  server.on("/v1/embeddings", Responder::stall());
  log::Capture capture("quorvane::cache=warn");
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // Longer than the 2 s wait below, so a find that ends in time was ended by the cancellation
    // and not by its own timeout.
    auto cache = make_cache(executor, index, server.url("/v1/embeddings"), 5000ms);
    asio::cancellation_signal leave;
    // A named request lives until the find has ended; a temporary would be destroyed after the
    // co_spawn statement, while the coroutine may still need it.
    auto request = asking(kFrance);
    auto found = asio::co_spawn(executor, cache->find(request, "t"),
                                asio::bind_cancellation_slot(leave.slot(), asio::use_future));
    // Waits until the server has the request, so the cancellation arrives while find is waiting
    // for the answer.
    EXPECT_TRUE(co_await testing::eventually([&] { return server.requests().size() == 1; }, 5s));
    leave.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await testing::eventually([&] { return found.wait_for(0s) == std::future_status::ready; }, 2s));
    if (found.wait_for(0s) == std::future_status::ready) {
      EXPECT_FALSE(found.get().has_value());
    }
  });
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST(EmbeddingsClient, ParsesAndScalesTheFirstEmbedding) {
  // The vector 3,4 has length 5, so scaling gives 0.6 and 0.8.
  auto parsed = parse_embedding(embedding_body("3,4"));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(normalize(*parsed));
  EXPECT_FLOAT_EQ((*parsed)[0], 0.6F);
  EXPECT_FLOAT_EQ((*parsed)[1], 0.8F);
  // An infinite component makes the length infinite too, so no scaling gives a usable vector and
  // normalize reports failure.
  std::vector<float> infinite{INFINITY, 1};
  EXPECT_FALSE(normalize(infinite));
}

}  // namespace
}  // namespace quorvane::cache
