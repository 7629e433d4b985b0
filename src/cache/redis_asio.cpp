/*
 * Connects the ev hooks of hiredis to readiness waits on an Asio descriptor. A hook records
 * whether a direction is wanted and starts a wait if none is out; the wait's handler lets hiredis
 * read or write, then waits again while the interest lasts. No lock guards this state, so hooks
 * and handlers must run on one thread.
 */
#include "cache/redis_asio.hpp"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <system_error>

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;

// One per context. `alive` outlives the adapter in the pending wait handlers, which
// may run after hiredis freed the context (and with it this adapter).
class Watcher {
 public:
  Watcher(redisAsyncContext* context, const asio::any_io_executor& executor)
      : context_(context), socket_(executor, context->c.fd) {}

  static void add_read(void* self) { static_cast<Watcher*>(self)->want(Direction::Read, true); }
  static void del_read(void* self) { static_cast<Watcher*>(self)->want(Direction::Read, false); }
  static void add_write(void* self) { static_cast<Watcher*>(self)->want(Direction::Write, true); }
  static void del_write(void* self) { static_cast<Watcher*>(self)->want(Direction::Write, false); }
  // The last hook to run. release() cancels the waits still out, but their handlers are called
  // later; they find alive_ false and return before touching the deleted watcher.
  static void cleanup(void* self) {
    auto* watcher = static_cast<Watcher*>(self);
    *watcher->alive_ = false;
    watcher->socket_.release();  // hiredis closes the descriptor itself
    delete watcher;  // NOLINT(cppcoreguidelines-owning-memory): hiredis holds it as void*
  }

 private:
  enum class Direction { Read, Write };
  // wanted is what hiredis asked for last, waiting whether an async_wait is out. Kept apart, they
  // let hiredis withdraw an interest without cancelling the wait.
  struct Interest {
    bool wanted = false;
    bool waiting = false;
  };

  Interest& interest(Direction direction) { return direction == Direction::Read ? read_ : write_; }

  void want(Direction direction, bool wanted) {
    Interest& state = interest(direction);
    state.wanted = wanted;
    // A wait already out serves a renewed interest: add, delete and add again before the socket is
    // ready start one wait, not two.
    if (wanted && !state.waiting) wait(direction);
  }

  void wait(Direction direction) {
    interest(direction).waiting = true;
    const auto kind = direction == Direction::Read ? asio::posix::stream_descriptor::wait_read
                                                   : asio::posix::stream_descriptor::wait_write;
    socket_.async_wait(kind, [this, direction, alive = alive_](const boost::system::error_code& ec) {
      if (!*alive) return;
      Interest& state = interest(direction);
      state.waiting = false;
      // Readiness nobody wants any more ends here; with waiting now false, the next add hook
      // starts a new wait.
      if (ec || !state.wanted) return;
      if (direction == Direction::Read) {
        redisAsyncHandleRead(context_);
      } else {
        redisAsyncHandleWrite(context_);
      }
      // The call may have freed the context and this adapter with it.
      if (*alive && interest(direction).wanted && !interest(direction).waiting) wait(direction);
    });
  }

  redisAsyncContext* context_;
  asio::posix::stream_descriptor socket_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Interest read_;
  Interest write_;
};

}  // namespace

bool attach_redis_to_asio(redisAsyncContext* context, const asio::any_io_executor& executor) {
  // Hook data already set means that another adapter drives the context, and a negative descriptor
  // leaves nothing to watch.
  if (context == nullptr || context->ev.data != nullptr || context->c.fd < 0) return false;
  Watcher* watcher = nullptr;
  try {
    watcher = new Watcher(context, executor);  // NOLINT(cppcoreguidelines-owning-memory)
  } catch (const std::system_error&) {  // the loop refused the descriptor
    return false;
  }
  context->ev.data = watcher;
  context->ev.addRead = &Watcher::add_read;
  context->ev.delRead = &Watcher::del_read;
  context->ev.addWrite = &Watcher::add_write;
  context->ev.delWrite = &Watcher::del_write;
  context->ev.cleanup = &Watcher::cleanup;
  return true;
}

}  // namespace quorvane::cache
