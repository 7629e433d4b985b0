#pragma once
// Details of the libcurl client that tests look at.

#include <cstddef>

namespace quorvane::client {

// Unread body bytes one stream may hold before its transfer is paused. One more
// network read (at most 16 KiB) may land on top of it.
inline constexpr std::size_t kStreamBufferBytes = std::size_t{1} << 20;

// The most unread body bytes any stream of this process has held since the last reset.
std::size_t stream_buffer_high_water();
void reset_stream_buffer_high_water();

}  // namespace quorvane::client
