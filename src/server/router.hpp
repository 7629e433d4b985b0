#pragma once
// Exact-path route table (every method per path), the empty 404 and the CORS policy,
// behind the Host check (an empty 403).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/host_check.hpp"

namespace quorvane::server {

class Router {
 public:
  explicit Router(std::shared_ptr<const AppState> state)
      : state_(std::move(state)), hosts_(HostPolicy::from_config(state_->config.server)) {}

  boost::asio::awaitable<http::Response> handle(http::Request request) const;
  // The transport-facing handler; the router must outlive it.
  http::Handler as_handler() const;

 private:
  std::shared_ptr<const AppState> state_;
  HostPolicy hosts_;  // checked before anything else, preflights included
};

}  // namespace quorvane::server
