/*
 * Turns errno values into I/O errors and prints their debug form. An error made from an errno
 * keeps the number beside a finished message, while one made from free text carries code 0. That
 * code later decides which of two debug layouts is used and whether the system's text is looked up
 * again.
 */
#include "error/io_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "error/error.hpp"

namespace quorvane {

namespace {

struct ErrnoKind {
  int code;
  std::string_view kind;
};

// The debug form of an OS error names its kind; errno values not listed are "Other".
constexpr std::array<ErrnoKind, 33> kErrnoKinds{{
    {ENOENT, "NotFound"},
    {EACCES, "PermissionDenied"},
    {EPERM, "PermissionDenied"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
    {ECONNABORTED, "ConnectionAborted"},
    {ENOTCONN, "NotConnected"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {EPIPE, "BrokenPipe"},
    {EEXIST, "AlreadyExists"},
    {EAGAIN, "WouldBlock"},
    {EINVAL, "InvalidInput"},
    {ETIMEDOUT, "TimedOut"},
    {EINTR, "Interrupted"},
    {EISDIR, "IsADirectory"},
    {ENOTDIR, "NotADirectory"},
    {ENOMEM, "OutOfMemory"},
    {ENOSPC, "StorageFull"},
    {EROFS, "ReadOnlyFilesystem"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ENETDOWN, "NetworkDown"},
    {ENOSYS, "Unsupported"},
    {EMLINK, "TooManyLinks"},
    {ENAMETOOLONG, "InvalidFilename"},
    {EXDEV, "CrossesDevices"},
    {EDEADLK, "Deadlock"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EBUSY, "ResourceBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {E2BIG, "ArgumentListTooLong"},
}};

// Linear search where the first match wins. Several codes may share a name, as EACCES and EPERM
// do.
std::string_view errno_kind(int code) {
  for (const auto& entry : kErrnoKinds) {
    if (entry.code == code) return entry.kind;
  }
  return "Other";
}

std::string os_text(int code) {
  char buffer[256];
  // The returned pointer may refer to a static string instead of buffer, so the result is what
  // must be read. It is copied into the std::string before buffer goes away.
  return ::strerror_r(code, buffer, sizeof buffer);  // GNU variant: returns the text
}

}  // namespace

IoError IoError::from_errno(int code) {
  return IoError{code, os_text(code) + " (os error " + std::to_string(code) + ")"};
}

// Code 0 is what sends debug() to the Custom layout.
IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::debug() const {
  if (code == 0) return "Custom { kind: Other, error: " + debug_quote(message) + " }";
  std::string out = "Os { code: " + std::to_string(code) + ", kind: ";
  out += errno_kind(code);
  // The text is fetched again from the code because message already ends in " (os error N)", which
  // would repeat the code.
  out += ", message: " + debug_quote(os_text(code)) + " }";
  return out;
}

}  // namespace quorvane
