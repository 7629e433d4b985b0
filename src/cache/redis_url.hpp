#pragma once
// Where a Redis server is and how to sign in: redis://[[user]:password@]host[:port][/db].
// The password is kept for the AUTH command only; display() never shows it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::cache {

struct RedisEndpoint {
  std::string host;      // a name, an IPv4 address or a bracketless IPv6 address
  std::uint16_t port = 6379;
  unsigned db = 0;
  std::string user;      // empty: AUTH with the password alone (or no AUTH)
  std::string password;  // percent-decoded; empty: no AUTH

  // "redis://host:port/db", with "***@" where credentials were given.
  std::string display() const;
};

// The reason a URL is refused never quotes the URL (it may hold a password).
std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url);

}  // namespace quorvane::cache
