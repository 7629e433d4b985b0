// Display and debug forms of the lower-level errors and of ConfigError.

#include "error/payloads.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "error/error.hpp"

namespace quorvane {

namespace {

// One row of the lookup from an errno value to the kind name printed by IoError::debug().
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

// Rows are tried in table order and the first equal code wins; an unlisted code is not a failure
// but yields the fallback name.
std::string_view errno_kind(int code) {
  for (const auto& entry : kErrnoKinds) {
    if (entry.code == code) return entry.kind;
  }
  return "Other";
}

std::string os_text(int code) {
  char buffer[256];
  // The GNU function may leave buffer untouched and return a static string, so only its return
  // value is used. Converting it to std::string copies the text while buffer is still alive.
  return ::strerror_r(code, buffer, sizeof buffer);  // GNU variant: returns the text
}

}  // namespace

// The code is kept both as a number, for debug(), and inside the message, which is all that
// display() shows.
IoError IoError::from_errno(int code) {
  return IoError{code, os_text(code) + " (os error " + std::to_string(code) + ")"};
}

// The zero code marks a failure without an errno, and debug() branches on it.
IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::debug() const {
  // Only this layout prints the stored message; the OS layout below derives its text from the
  // code, without the "(os error N)" suffix.
  if (code == 0) return "Custom { kind: Other, error: " + debug_quote(message) + " }";
  std::string out = "Os { code: " + std::to_string(code) + ", kind: ";
  out += errno_kind(code);
  out += ", message: " + debug_quote(os_text(code)) + " }";
  return out;
}

std::string HttpError::debug() const {
  // The position of a name is the numeric value of its Kind, so a new enumerator needs its name at
  // the same place.
  static constexpr std::array<std::string_view, 8> kKindNames{
      "Builder", "Url", "Connect", "Timeout", "Status", "Body", "Cancelled", "Other"};
  std::string out = "HttpError { kind: ";
  out += kKindNames[static_cast<std::size_t>(kind)];
  out += ", message: " + debug_quote(message) + " }";
  return out;
}

// The path is left out here and appears only in debug().
std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::debug() const {
  // Must follow the order of Category, whose value is the index.
  static constexpr std::array<std::string_view, 3> kCategoryNames{"Syntax", "Eof", "Data"};
  std::string out = "JsonError { category: ";
  out += kCategoryNames[static_cast<std::size_t>(category)];
  out += ", message: " + debug_quote(message) + ", path: " + debug_quote(path);
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + " }";
  return out;
}

std::string YamlError::debug() const {
  return "YamlError { message: " + debug_quote(message) + " }";
}

}  // namespace quorvane

namespace quorvane::config {

// The factories set kind_ and payload_ together. display() and debug() rely on that pairing:
// std::get throws std::bad_variant_access when the alternative does not match the kind.
ConfigError ConfigError::file_read(IoError error) {
  ConfigError e;
  e.kind_ = Kind::FileRead;
  e.payload_ = std::move(error);
  return e;
}

ConfigError ConfigError::parse(YamlError error) {
  ConfigError e;
  e.kind_ = Kind::Parse;
  e.payload_ = std::move(error);
  return e;
}

// NotFound and Validation both hold a plain string, so only kind_ tells them apart.
ConfigError ConfigError::not_found(std::string text) {
  ConfigError e;
  e.kind_ = Kind::NotFound;
  e.payload_ = std::move(text);
  return e;
}

ConfigError ConfigError::validation(std::string text) {
  ConfigError e;
  e.kind_ = Kind::Validation;
  e.payload_ = std::move(text);
  return e;
}

// The wrapped error supplies the tail: an IoError with message "denied" gives "Failed to read
// configuration file: denied".
std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + std::get<IoError>(payload_).display();
    case Kind::Parse:
      return "Failed to parse configuration: " + std::get<YamlError>(payload_).display();
    case Kind::NotFound:
      return std::get<std::string>(payload_);
    case Kind::Validation:
      return "Invalid configuration: " + std::get<std::string>(payload_);
  }
  // Reached only if kind_ holds none of the listed values. Without a default label, compilers can
  // warn when a new Kind has no case.
  return {};
}

// Text payloads are quoted here, whereas wrapped errors bring their own debug layout and are not
// quoted again.
std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead:
      return "FileRead(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Parse:
      return "Parse(" + std::get<YamlError>(payload_).debug() + ")";
    case Kind::NotFound:
      return "NotFound(" + debug_quote(std::get<std::string>(payload_)) + ")";
    case Kind::Validation:
      return "Validation(" + debug_quote(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

// Returns a reference into this object, or to a static empty string when an IoError or YamlError
// is held, so no call returns a dangling temporary.
const std::string& ConfigError::text() const {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : kEmpty;
}

}  // namespace quorvane::config
