/*
 * Reads the process's descriptor limits and lifts the soft one to the hard one.
 */
#include "server/descriptor_limit.hpp"

#include <cerrno>

namespace quorvane::server {

std::expected<rlim_t, IoError> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(IoError::from_errno(errno));
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  // No privilege is needed for this, as the hard limit itself is unchanged.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(IoError::from_errno(errno));
  return limit.rlim_cur;
}

}  // namespace quorvane::server
