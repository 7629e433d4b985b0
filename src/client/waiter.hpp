#pragma once
// Glue between a transfer driven on its driver's loop and the coroutine that awaits
// it: the coroutine parks a completion handler, the driver (or a canceller)
// hands it back to the coroutine's own executor.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace quorvane::client::detail {

// A parked completion handler of signature void().
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Queues the handler on its executor. Called once, from any thread.
  virtual void complete() = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        // Keeps the awaiting io_context running while the handler is parked here.
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete() override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_)]() mutable {
      // The slot belongs to the awaiting side: detach our canceller there, before resuming.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)();
    });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Suspends until `target.park(waiter)` hands the waiter back. `on_cancel` runs when
// the awaiting coroutine's cancellation slot fires; it must make the target
// complete the parked waiter.
template <class Target, class OnCancel, class Token>
auto async_park(std::shared_ptr<Target> target, OnCancel on_cancel, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [target = std::move(target), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Target>(target), on_cancel](boost::asio::cancellation_type) {
            if (auto strong = weak.lock()) on_cancel(strong);
          });
        }
        using Impl = HandlerWaiter<std::decay_t<decltype(handler)>>;
        target->park(std::make_unique<Impl>(std::move(handler)));
      },
      token);
}

}  // namespace quorvane::client::detail
