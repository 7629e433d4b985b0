#include "client/loop_service.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "client/curl_driver.hpp"

namespace quorvane::client::detail {

LoopService::LoopService(boost::asio::io_context& loop)
    : boost::asio::execution_context::service(loop), loop_(loop) {
  // The io_context shuts its services down newest first. Creating the timer and
  // descriptor services now makes them older than this one, so they are still
  // there when this service lets go of the drivers' timers and sockets.
  boost::asio::steady_timer timer(loop);
  boost::asio::posix::stream_descriptor descriptor(loop);
}

void LoopService::attach(std::shared_ptr<Driver> driver) {
  std::lock_guard lock(mutex_);
  drivers_.push_back(std::move(driver));
}

void LoopService::detach(const Driver* driver) {
  std::lock_guard lock(mutex_);
  std::erase_if(drivers_, [driver](const std::shared_ptr<Driver>& held) { return held.get() == driver; });
}

void LoopService::shutdown() {
  std::vector<std::shared_ptr<Driver>> drivers;
  {
    std::lock_guard lock(mutex_);
    drivers.swap(drivers_);
  }
  for (const auto& driver : drivers) {
    std::lock_guard lock(driver->mutex_);
    if (driver->home_ == this) driver->unbind_locked(shut_down_error());
  }
}

}  // namespace quorvane::client::detail
