#pragma once
// "/v1/chat/completions": decode, count, log, then the streaming or non-streaming path.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"
#include "http/message.hpp"
#include "server/cache_route.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

// The client's authorization value when it is made only of visible ASCII and tabs.
std::optional<std::string> readable_authorization(const http::Headers& headers);

// headers: what the call upstream carries besides content-type (upstream_request_headers);
// ticket: what the response cache keeps of an upstream answer (nothing by default).
boost::asio::awaitable<std::expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, CacheTicket ticket = {});

}  // namespace quorvane::server
