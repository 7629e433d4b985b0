#pragma once
// Set-up shared by the HttpClient tests (`using namespace test_support;`): a real client,
// a POST to a fake server, the error kinds, and run() for an awaitable.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/http_client.hpp"
#include "support/run_awaitable.hpp"

namespace quorvane::client::test_support {

using Kind = HttpError::Kind;
using quorvane::testing::run;

inline std::shared_ptr<HttpClient> make_client(std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto client = make_curl_client(ClientOptions{timeout});
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

inline PostRequest post_to(std::string url, std::string body = R"({"model":"m"})") {
  PostRequest request;
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

}  // namespace quorvane::client::test_support
