#pragma once
// The thread that owns one multi handle (one connection pool). Every libcurl call on
// an easy handle that is part of the multi handle happens on this thread; other
// threads reach it only through post().

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "error/payloads.hpp"

namespace quorvane::client::detail {

class Transfer;

class Driver {
 public:
  enum class Op { Add, Cancel, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  static std::expected<std::shared_ptr<Driver>, HttpError> start();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Queues a command for the curl thread. False once stop() has begun.
  bool post(Command command);
  // Fails every transfer still running or queued, then joins the thread.
  void stop();

 private:
  explicit Driver(CURLM* multi) : multi_(multi) {}
  void run();
  void execute(const Command& command);
  void collect_finished();
  void shut_down(std::vector<Command>& pending);

  CURLM* const multi_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
};

}  // namespace quorvane::client::detail
