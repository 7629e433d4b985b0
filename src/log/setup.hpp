#pragma once
// Set-up with every outside dependency spelled out, so tests can send the console
// to a pipe, choose colours and shrink the queues.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/queued_writer.hpp"
#include "log/log.hpp"

namespace quorvane::log {

struct SetupOptions {
  std::string_view filter;
  std::optional<std::string> file_prefix;
  int console_fd = 1;
  bool colours = true;
  std::size_t queue_capacity = QueuedWriter::kDefaultCapacity;  // each output's queue, in lines
  std::size_t queue_bytes = QueuedWriter::kDefaultByteCapacity;  // and in bytes
};

SetupResult setup_with(const SetupOptions& options);

// The file writer of the current set-up; nullptr when there is no file output.
std::shared_ptr<QueuedWriter> installed_file_writer();
// The console writer of the current set-up; nullptr before the first set-up.
std::shared_ptr<QueuedWriter> installed_console_writer();

}  // namespace quorvane::log
