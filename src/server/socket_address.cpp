// Literal socket addresses: "a.b.c.d:port" or "[v6]:port". Host names are not resolved.

#include <arpa/inet.h>

#include <charconv>
#include <string>

#include "server/server.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// Writes port only on success. from_chars takes no sign or leading blank, and the test on end
// refuses trailing bytes as in "80a". Five digits give at most 99999, which fits value, so "65536"
// is read whole and then refused by the range test.
bool parse_port(std::string_view text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// Dotted quad: four decimal octets of at most three digits, no leading zeros.
bool parse_ipv4(std::string_view text, boost::asio::ip::address_v4& address) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The last octet takes all the remaining text. For "1.2.3.4.5" it is "4.5", which passes the
    // length test but fails below because from_chars stops at the dot.
    std::size_t dot = i < 3 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return false;
    std::string_view octet = text.substr(start, dot - start);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (ec != std::errc{} || end != octet.data() + octet.size() || value > 255) return false;
    bytes[i] = static_cast<unsigned char>(value);
    start = dot + 1;
  }
  address = boost::asio::ip::address_v4(bytes);
  return true;
}

bool parse_ipv6(std::string_view text, boost::asio::ip::address_v6& address) {
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminated string, and the view is a slice of a longer address text.
  std::string copy(text);
  boost::asio::ip::address_v6::bytes_type bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return false;
  address = boost::asio::ip::address_v6(bytes);
  return true;
}

}  // namespace

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  unsigned short port = 0;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:8080" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    auto close = text.find("]:");
    boost::asio::ip::address_v6 v6;
    if (close == std::string_view::npos || !parse_ipv6(text.substr(1, close - 1), v6) ||
        !parse_port(text.substr(close + 2), port)) {
      return std::unexpected(std::string(kSyntaxError));
    }
    return boost::asio::ip::tcp::endpoint(v6, port);
  }
  // An IPv6 text without brackets, such as "::1:80", splits into "::1" and "80" here and is
  // refused by parse_ipv4.
  auto colon = text.rfind(':');
  boost::asio::ip::address_v4 v4;
  if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon), v4) ||
      !parse_port(text.substr(colon + 1), port)) {
    return std::unexpected(std::string(kSyntaxError));
  }
  return boost::asio::ip::tcp::endpoint(v4, port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text;
  // The brackets keep the colons of an IPv6 address apart from the one before the port, the form
  // parse_socket_address reads.
  if (address.is_v6()) text.push_back('[');
  text.append(address.to_string());
  if (address.is_v6()) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(endpoint.port()));
  return text;
}

}  // namespace quorvane::server
