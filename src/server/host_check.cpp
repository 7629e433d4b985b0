/*
 * Decides whether the host name a request carries is one this server answers to. The policy is
 * built once from the configuration, either as "any name" or as a list of names with optional
 * ports, and each request is then compared with it. Configured entries and request values go
 * through the same parser, so case and a trailing dot make no difference on either side.
 */
#include "server/host_check.hpp"

#include <algorithm>
#include <charconv>

#include "server/server.hpp"
#include "text/ascii.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kAnyHost = "*";

struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};

// Accepts only plain digits up to 65535. "80a" fails because parsing stops before the end, and
// "99999" passes the length check but fails the range check.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "Name:port", "name", "[v6]:port" or "[v6]", lower-cased, one trailing dot of a
// name dropped ("localhost." is the same name). Nothing for what is none of these.
std::optional<HostPort> split_host(std::string_view value) {
  HostPort out;
  std::string_view host = value;
  std::string_view port;
  bool has_port = false;
  // Brackets are looked at before colons, because an IPv6 address contains colons itself:
  // "[::1]:8080" gives the host "[::1]" and port 8080.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so a bare "::1" leaves an empty host and is refused, and "a:b:80" is
    // refused for its port "b:80".
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    has_port = true;
  }
  if (!host.starts_with('[') && host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  if (has_port) {
    // A colon promises a port, so "localhost:" is refused rather than read as a name without one.
    out.port = parse_port(port);
    if (!out.port) return std::nullopt;
  }
  out.host = text::lowered(host);
  return out;
}

}  // namespace

HostPolicy HostPolicy::from_config(const config::ServerConfig& server) {
  HostPolicy policy;
  if (!server.allowed_hosts.empty()) {
    // With a configured list the default of allowing any name is given up unless "*" is among the
    // entries. The automatic loopback names are not added to such a list.
    policy.any_ = std::ranges::find(server.allowed_hosts, kAnyHost) != server.allowed_hosts.end();
    for (const std::string& entry : server.allowed_hosts) {
      if (auto parsed = split_host(entry)) policy.entries_.push_back(Entry{std::move(parsed->host), parsed->port});
    }
    return policy;
  }
  const auto bind = parse_socket_address(server.bind);
  // A bind address that does not parse or is not loopback leaves the policy at its default, which
  // allows any name.
  if (!bind || !bind->address().is_loopback()) return policy;
  policy.any_ = false;
  // A port of 0 is chosen at bind time: any port then matches.
  const std::optional<std::uint16_t> port =
      bind->port() == 0 ? std::nullopt : std::optional<std::uint16_t>(bind->port());
  const std::string bound = format_socket_address(*bind);
  // Cuts at the last colon, since an IPv6 host has colons of its own. When the result repeats one
  // of the fixed names, the duplicate entry changes nothing.
  const std::string bound_host = bound.substr(0, bound.rfind(':'));
  for (const std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                      std::string_view("[::1]"), std::string_view(bound_host)}) {
    policy.entries_.push_back(Entry{std::string(name), port});
  }
  return policy;
}

bool HostPolicy::allows_host(std::string_view value) const {
  if (any_) return true;
  const auto parsed = split_host(value);
  if (!parsed) return false;
  return std::ranges::any_of(entries_, [&parsed](const Entry& entry) {
    // Ports are compared only when both sides name one: the entry localhost:8080 matches
    // "localhost" and "localhost:8080", but not "localhost:9090".
    return entry.host == parsed->host && (!entry.port || !parsed->port || entry.port == parsed->port);
  });
}

bool HostPolicy::allows(const http::Request& request) const {
  if (any_) return true;
  int hosts = 0;
  for (const http::Header& header : request.headers) {
    if (header.name != "host") continue;
    // A second host field is refused even when it repeats the first. Under a policy that allows
    // any name this count is never reached.
    if (++hosts > 1 || !allows_host(header.value)) return false;
  }
  // The authority is checked in addition to the host field, so when both are present both must be
  // allowed.
  return !request.authority || allows_host(*request.authority);
}

}  // namespace quorvane::server
