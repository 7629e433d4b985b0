#pragma once
// The drivers that have an io_context as their home, kept by that io_context: when
// it is destroyed they let go of its sockets and timers before it does.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::client::detail {

class Driver;

class LoopService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LoopService(boost::asio::io_context& loop);

  boost::asio::io_context& loop() const { return loop_; }
  void attach(std::shared_ptr<Driver> driver);
  void detach(const Driver* driver);

 private:
  // Runs before the io_context shuts down its timers, sockets and queued handlers.
  void shutdown() override;

  boost::asio::io_context& loop_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Driver>> drivers_;
};

}  // namespace quorvane::client::detail
