#pragma once
// Drives a hiredis asynchronous context from an Asio event loop: hiredis asks for read
// and write readiness through its ev hooks, and this adapter waits for it on the
// context's socket with a posix::stream_descriptor on the given executor. hiredis owns
// the socket; the adapter never closes it.

#include <boost/asio/any_io_executor.hpp>

struct redisAsyncContext;

namespace quorvane::cache {

// Installs the hooks; the adapter lives until hiredis calls its cleanup hook (when the
// context is freed), so there is nothing to hold or free. Call on the executor's thread,
// right after redisAsyncConnect. Returns false when the context cannot be attached.
bool attach_redis_to_asio(redisAsyncContext* context, const boost::asio::any_io_executor& executor);

}  // namespace quorvane::cache
