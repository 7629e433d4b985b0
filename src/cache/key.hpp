#pragma once
// Cache keys and tenants, computed in this one place. A key is the SHA-256 (hex) of a
// format version, the upstream URL, the tenant and the request text as it is forwarded
// (with its delivery members left out by the caller): one entry never answers another
// upstream, another tenant, or a request that differs in anything that reaches the
// upstream.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cache {

// Bumped whenever the key's inputs or the stored entry's encoding change.
inline constexpr std::string_view kKeyFormat = "quorvane-response-cache/1";

// The tenant of a client: the SHA-256 (hex) of its authorization value, or "anonymous"
// when it sent none. The value itself is never kept.
std::string tenant_of(std::optional<std::string_view> authorization);

std::string make_key(std::string_view upstream_url, std::string_view tenant, std::string_view request_text);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvane::cache
