/*
 * Posts one text to an embeddings endpoint and returns the answered vector scaled to length 1.
 * embed() races the HTTP exchange in fetch() against a timer, hands the body to parse_embedding()
 * and the numbers to normalize(). The first stage that fails ends the call, and its caller gets a
 * short reason in place of a vector.
 */
#include "cache/embeddings_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

#include "types/json/parse.hpp"
#include "types/json/writer.hpp"

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Fetched = std::expected<std::string, std::string>;

// Checked before room for the floats is reserved, so a longer list costs no second allocation.
constexpr std::size_t kMostDimensions = 65'536;

// The whole 200 body, or why there is none. Never throws (a throwing branch would
// leave the race's other branch running).
asio::awaitable<Fetched> fetch(std::shared_ptr<client::HttpClient> http, client::PostRequest post,
                               std::size_t max_bytes) {
  try {
    auto response = co_await http->stream(std::move(post));
    if (!response) co_return std::unexpected(response.error().message);
    if (response->head.status != 200) {
      co_return std::unexpected(fmt::format("status {}", response->head.status));
    }
    auto body = co_await client::read_to_end(std::move(response->body), max_bytes,
                                             response->head.declared_length());
    if (!body) co_return std::unexpected(body.error().message);
    co_return std::move(*body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Reads data[0] alone and ignores later items and other members: {"data":[{"embedding":[3,4]}]}
// gives {3,4}. One element that is not a number refuses the whole list, and so does an empty list.
std::expected<std::vector<float>, std::string> parse_embedding(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return std::unexpected("the answer is not JSON");
  const json::Object* root = document->as_object();
  const json::Array* items = nullptr;
  if (root != nullptr) {
    if (const auto data = root->find("data"); data != root->end()) items = data->second.as_array();
  }
  if (items == nullptr || items->empty() || !items->front().is_object()) {
    return std::unexpected("the answer has no data[0]");
  }
  const json::Object& first = *items->front().as_object();
  const auto embedding = first.find("embedding");
  const json::Array* numbers = embedding != first.end() ? embedding->second.as_array() : nullptr;
  if (numbers == nullptr || numbers->empty() || numbers->size() > kMostDimensions) {
    return std::unexpected("data[0].embedding is not a list of numbers");
  }
  std::vector<float> vector;
  vector.reserve(numbers->size());
  for (const auto& number : *numbers) {
    if (!number.is_number()) return std::unexpected("data[0].embedding is not a list of numbers");
    vector.push_back(static_cast<float>(number.as_double()));
  }
  return vector;
}

// Squares are summed as doubles, because the square of a float such as 1e30 no longer fits a
// float. For {3,4} the sum is 25, the scale 0.2 and the result {0.6,0.8}. Nothing is written
// before the checks have passed, so false leaves the vector as it was.
bool normalize(std::vector<float>& vector) {
  double sum = 0;
  for (const float value : vector) {
    if (!std::isfinite(value)) return false;
    sum += static_cast<double>(value) * value;
  }
  // An empty vector ends up here too: its sum stays 0, which would make the scale a division by
  // zero.
  if (!(sum > 0) || !std::isfinite(sum)) return false;
  const double scale = 1.0 / std::sqrt(sum);
  for (float& value : vector) value = static_cast<float>(value * scale);
  return true;
}

EmbeddingsClient::EmbeddingsClient(std::shared_ptr<client::HttpClient> http, EmbeddingsOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

asio::awaitable<std::expected<std::vector<float>, std::string>> EmbeddingsClient::embed(std::string text) {
  // A limit of zero or less fails before a request is built or sent.
  if (options_.timeout.count() <= 0) co_return std::unexpected("the time limit is 0");
  client::PostRequest post;
  post.url = options_.url;
  post.headers = options_.headers;
  post.body = json::write(json::Value(json::Object{{"input", std::move(text)}, {"model", options_.model}}));
  Fetched fetched;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.timeout);
    // The operator ends with the first branch that completes without an exception, and cancels the
    // other. fetch() returns its failures as values, so a refused connection wins at once; had it
    // thrown, the call would go on waiting for the timer. as_tuple likewise keeps the cancelled
    // timer from throwing.
    auto winner = co_await (fetch(http_, std::move(post), options_.max_body_bytes) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (winner.index() == 1) {
      co_return std::unexpected(fmt::format("no answer within {} ms", options_.timeout.count()));
    }
    fetched = std::move(std::get<0>(winner));
  } catch (const std::exception&) {  // the caller was cancelled
    co_return std::unexpected("cancelled");
  }
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto vector = parse_embedding(*fetched);
  if (!vector) co_return vector;
  if (!normalize(*vector)) co_return std::unexpected("the embedding is not a finite, non-zero vector");
  co_return vector;
}

}  // namespace quorvane::cache
