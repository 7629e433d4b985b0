#pragma once
// Set-up shared by the HttpClient tests: a real client, and a POST to a fake server.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/http_client.hpp"

namespace quorvane::client::test_support {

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
