#pragma once
// Every client connection holds a descriptor: the usual soft limit of 1,024 is a few
// hundred connections. Raise it to the hard limit once, at start-up.

#include <sys/resource.h>

#include <expected>

#include "error/io_error.hpp"

namespace quorvane::server {

// Sets the soft RLIMIT_NOFILE to the hard limit; the limit now in force, or the
// operating-system error (the old limit then stays).
std::expected<rlim_t, IoError> raise_descriptor_limit();

}  // namespace quorvane::server
