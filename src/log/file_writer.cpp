#include "log/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/format.hpp"

namespace quorvane::log {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string daily_file_name(const std::string& prefix, std::chrono::sys_days day) {
  // A prefix ending in a slash names only a directory: the date is the file name.
  if (prefix.empty() || prefix.back() == '/') return prefix + date_text(day);
  return prefix + "." + date_text(day);
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DailyFile::open_for(std::chrono::sys_days day) {
  const std::filesystem::path path = daily_file_name(prefix_, day);
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return error.message();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  return std::nullopt;
}

void DailyFile::write(std::chrono::sys_days day, std::string_view line) {
  if (day_ != day && open_for(day)) {
    // The new day's file cannot be opened: keep writing to the old one, if any.
    if (fd_ < 0) return;
  }
  write_all(fd_, line);
}

}  // namespace quorvane::log
