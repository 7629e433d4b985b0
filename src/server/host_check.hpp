#pragma once
// The Host check against DNS rebinding: a web page whose name was made to resolve to
// this machine reaches the proxy with its own name in `Host` (HTTP/2: `:authority`).
// Bound to a loopback address the proxy answers only the loopback names (and the
// bind address), with or without its port; bound elsewhere, any name, unless
// `server.allowed-hosts` lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"

namespace quorvane::server {

class HostPolicy {
 public:
  // From server.bind and server.allowed-hosts. Entries are `name`, `name:port`,
  // `[v6]` or `[v6]:port` (case-insensitive; without a port any port matches); `*`
  // allows every name. An empty list is the automatic choice described above.
  static HostPolicy from_config(const config::ServerConfig& server);

  // Every `host` field and the :authority name an allowed host; a request without any
  // (not a browser's) is allowed, one with two `host` fields is not.
  bool allows(const http::Request& request) const;
  // One Host value.
  bool allows_host(std::string_view value) const;

 private:
  struct Entry {
    std::string host;                    // lower case, IPv6 in brackets, no trailing dot
    std::optional<std::uint16_t> port;  // none: any port
  };
  bool any_ = true;
  std::vector<Entry> entries_;
};

}  // namespace quorvane::server
