#pragma once
// Entry points of the two protocol drivers, started by the listener once it has seen
// a connection's first bytes.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace quorvane::http::detail {

// Limits shared by both protocols.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// `received` holds the bytes already read from the socket while sniffing.
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                       std::shared_ptr<const Handler> handler);
boost::asio::awaitable<void> run_h2(boost::asio::ip::tcp::socket socket, std::string received,
                                    std::shared_ptr<const Handler> handler);

}  // namespace quorvane::http::detail
