#include "cache/redis_url.hpp"

#include <charconv>
#include <fmt/format.h>

namespace quorvane::cache {
namespace {

constexpr std::string_view kScheme = "redis://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it: "p%40ss" gives "p@ss" (4 * 16 + 0 = 64), while "50%" is
// refused rather than kept as typed.
std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected("a credential has a bad percent escape");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The whole text must be a number that fits T: from_chars stops at the first other character,
// which the end check catches ("63a"), and reports overflow through ec ("65536" for a 16-bit
// port).
template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string RedisEndpoint::display() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("redis://{}{}{}{}:{}/{}", user.empty() && password.empty() ? "" : "***@",
                     ipv6 ? "[" : "", host, ipv6 ? "]" : "", port, db);
}

std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::unexpected("the URL must start with redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisEndpoint endpoint;

  // The first slash ends the authority, so a '/' inside a password has to be written %2F.
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && !parse_number(db, endpoint.db)) {
      return std::unexpected("the database after the host must be a number");
    }
  }

  // Splitting at the last '@' leaves an unescaped '@' in the password. The ':' is looked for
  // before decoding, so a %3A in the user name is not taken for the separator.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = credentials.find(':');
    auto user = percent_decode(credentials.substr(0, colon));
    if (!user) return std::unexpected(user.error());
    endpoint.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(credentials.substr(colon + 1));
      if (!password) return std::unexpected(password.error());
      endpoint.password = std::move(*password);
    } else {  // redis://secret@host: a lone credential is the password
      endpoint.password = std::move(endpoint.user);
      endpoint.user.clear();
    }
  }

  std::string_view port;
  // Brackets keep the colons of an address apart from the one before the port: "[::1]:6380" gives
  // host ::1 and port 6380. A bare "::1" is cut at its first colon and refused below for its empty
  // host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("an IPv6 host lacks its ']'");
    endpoint.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("junk after the host");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) return std::unexpected("the URL names no host");
  // "host:" without digits keeps the default port; 0 fits the type, so it needs its own check.
  if (!port.empty() && (!parse_number(port, endpoint.port) || endpoint.port == 0)) {
    return std::unexpected("the port must be a number from 1 to 65535");
  }
  return endpoint;
}

}  // namespace quorvane::cache
