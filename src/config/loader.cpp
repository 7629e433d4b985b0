// Finding, reading and validating the configuration file.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace quorvane::config {

namespace {

namespace fs = std::filesystem;
using text::is_valid_utf8;

// A relative path, so it is looked up from the directory the process was started in, and the same
// setup can find or miss it depending on that directory.
constexpr std::string_view kDefaultPath = "config/default.yaml";

// A status query that follows symbolic links; any failure counts as absent.
bool path_exists(const fs::path& path) {
  // Value-initialised and otherwise unused: only the return code of stat matters. A directory at
  // the path therefore counts as present too.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The home directory: $HOME when set and non-empty, else the password database.
std::optional<fs::path> home_dir() {
  // An empty HOME is treated like an unset one; taken as it is, it would turn the per-user path
  // into one relative to the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  // sysconf returns -1 when the system names no size, so 16384 bytes are used in that case.
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  struct passwd entry {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be checked
  // before pw_dir is read.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer; building the path copies the text before the buffer goes
  // away.
  return fs::path(result->pw_dir);
}

// The per-user file by the XDG base directory rules: $XDG_CONFIG_HOME (when
// absolute) or ~/.config, then quorvane/config.yaml. No home directory, no candidate.
std::optional<fs::path> user_config_file() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path base = *home / ".config";
  // A relative XDG_CONFIG_HOME is ignored and base stays under the home directory. With
  // HOME=/home/u and no XDG value the result is /home/u/.config/quorvane/config.yaml; with
  // XDG_CONFIG_HOME=/etc/xdg it is /etc/xdg/quorvane/config.yaml.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') base = xdg;
  return base / "quorvane" / "config.yaml";
}

// Reads the whole file; invalid UTF-8 is a read failure like any other.
std::expected<std::string, IoError> read_text(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts while the
  // file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop goes on until it returns 0. A call
    // interrupted by a signal (EINTR) matches none of the branches and is simply repeated.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno and so hide the real reason.
      const int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(code));
    }
  }
  ::close(fd);
  // Checked on the joined text, not per read: a multi-byte character can be split across two
  // 16384-byte reads and would look broken in each half.
  if (!is_valid_utf8(text))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return text;
}

// A header name (an HTTP token), optionally followed by '*' to match a prefix ("*"
// alone matches every name).
bool is_header_pattern(std::string_view entry) {
  if (entry.empty()) return false;
  // Only one trailing star is removed, and '*' is missing from the punctuation below, so a star
  // elsewhere is refused. "x-ratelimit-*" is checked as "x-ratelimit-" and passes, while "x-*-id"
  // and "x-**" fail. For "*" nothing is left, and all_of accepts an empty range.
  if (entry.ends_with('*')) entry.remove_suffix(1);
  constexpr std::string_view kTokenPunctuation = "!#$%&'+-.^_`|~";
  return std::ranges::all_of(entry, [&](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

// Reports the first bad entry, quoted and prefixed with the setting's name, so that both header
// lists can share the check. An empty list is valid.
std::expected<void, ConfigError> validate_header_list(std::string_view setting,
                                                      const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (!is_header_pattern(entry)) {
      return std::unexpected(ConfigError::validation(std::string(setting) + " entry " + debug_quote(entry) +
                                                     " is not a header name"));
    }
  }
  return {};
}

// The mode is compared exactly, so "OpenAI" is refused. Both header lists are checked in strict
// mode as well, so a bad entry shows up before anyone switches the mode.
std::expected<void, ConfigError> validate_compatibility(const CompatibilityConfig& compatibility) {
  if (compatibility.mode != "strict" && compatibility.mode != "openai") {
    return std::unexpected(ConfigError::validation("compatibility.mode must be strict or openai, not " +
                                                   debug_quote(compatibility.mode)));
  }
  if (auto valid = validate_header_list("compatibility.forward_request_headers",
                                        compatibility.forward_request_headers);
      !valid) {
    return valid;
  }
  return validate_header_list("compatibility.return_response_headers", compatibility.return_response_headers);
}

// The accessors in RoutingConfig compare with "model" only. Without these checks a misspelt value
// would quietly behave like the other choice.
std::expected<void, ConfigError> validate_routing_choices(const RoutingConfig& routing) {
  if (routing.local_answers != "fixed" && routing.local_answers != "model") {
    return std::unexpected(ConfigError::validation("routing.local_answers must be fixed or model, not " +
                                                   debug_quote(routing.local_answers)));
  }
  if (routing.stream_classifier != "keywords" && routing.stream_classifier != "model") {
    return std::unexpected(ConfigError::validation("routing.stream_classifier must be keywords or model, not " +
                                                   debug_quote(routing.stream_classifier)));
  }
  return {};
}

// content() tests for one spelling only, so an unknown strategy has to be stopped here or it would
// pass for "head". An empty role list is accepted.
std::expected<void, ConfigError> validate_text_compression(const TextCompressionConfig& compression) {
  if (compression.strategy != "head" && compression.strategy != "content") {
    return std::unexpected(ConfigError::validation("text_compression.strategy must be head or content, not " +
                                                   debug_quote(compression.strategy)));
  }
  for (const std::string& role : compression.roles) {
    if (role != "user" && role != "tool") {
      return std::unexpected(ConfigError::validation("text_compression.roles entry " + debug_quote(role) +
                                                     " is not user or tool"));
    }
  }
  return {};
}

// The backend name is checked even when responses is "off"; the size and threshold rules apply
// only to the modes that they name.
std::expected<void, ConfigError> validate_cache(const CacheConfig& cache) {
  if (cache.responses != "off" && cache.responses != "exact" && cache.responses != "semantic") {
    return std::unexpected(ConfigError::validation("cache.responses must be off, exact or semantic, not " +
                                                   debug_quote(cache.responses)));
  }
  if (cache.backend != "sqlite" && cache.backend != "redis") {
    return std::unexpected(
        ConfigError::validation("cache.backend must be sqlite or redis, not " + debug_quote(cache.backend)));
  }
  if (cache.responses != "off" && cache.max_size_mb == 0) {
    return std::unexpected(ConfigError::validation("cache.max_size_mb must be greater than 0"));
  }
  // The negated range also refuses NaN, for which both comparisons are false. With responses set
  // to "exact", a threshold of 5.0 passes, as only "semantic" is held to the range.
  if (cache.responses == "semantic" && !(cache.similarity_threshold >= 0.0F && cache.similarity_threshold <= 1.0F)) {
    return std::unexpected(ConfigError::validation("cache.similarity_threshold must be between 0.0 and 1.0"));
  }
  return {};
}

}  // namespace

// Only absence moves the search on to the next candidate. A file that exists but can't be read,
// parsed or validated ends the search with its error, so a broken file is not silently replaced by
// another one. A mistyped path, however, falls through to the default or user file, which is why
// those two branches log what they use.
std::expected<Config, ConfigError> Config::load(const fs::path& path) {
  if (path_exists(path)) return load_from_file(path);

  const fs::path default_path(kDefaultPath);
  if (path_exists(default_path)) {
    log::info(log::kConfig, "Using default configuration from: {}",
              debug_quote(default_path.native()));
    return load_from_file(default_path);
  }

  if (const auto user_path = user_config_file(); user_path && path_exists(*user_path)) {
    log::info(log::kConfig, "Using user configuration from: {}", debug_quote(user_path->native()));
    return load_from_file(*user_path);
  }

  return std::unexpected(
      ConfigError::not_found("Configuration file not found: " + debug_quote(path.native()) +
                             ". Create one from config/default.yaml"));
}

// Each stage runs only if the one before succeeded, and its error keeps its kind: file read, parse
// or validation. from_yaml does not validate, so a caller that uses it directly must call validate
// itself.
std::expected<Config, ConfigError> Config::load_from_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
  auto config = from_yaml(*text);
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return config;
}

// Emptiness and range checks only, in this order; the first broken rule is reported.
std::expected<void, ConfigError> Config::validate() const {
  // Later rules are not reached once one fails, so a file with several mistakes reveals them one
  // run at a time.
  if (server.bind.empty())
    return std::unexpected(ConfigError::validation("server.bind must not be empty"));
  // The deadlines in this section take 0 as "off"; this limit and the next one do not, and refuse
  // it.
  if (server.max_inflight_body_mb == 0)
    return std::unexpected(ConfigError::validation("server.max_inflight_body_mb must be greater than 0"));
  if (server.max_connections == 0)
    return std::unexpected(ConfigError::validation("server.max_connections must be greater than 0"));
  // An empty list passes, since any_of finds nothing in it; only an empty name inside the list is
  // an error.
  if (std::ranges::any_of(server.allowed_hosts, [](const std::string& host) { return host.empty(); }))
    return std::unexpected(ConfigError::validation("server.allowed_hosts must not hold an empty name"));
  if (llm.endpoint.empty())
    return std::unexpected(ConfigError::validation("llm.endpoint must not be empty"));
  // Written as a negated range so that NaN fails too.
  if (!(routing.confidence_threshold >= 0.0F && routing.confidence_threshold <= 1.0F)) {
    return std::unexpected(
        ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (image_pipeline.max_dimension == 0) {
    return std::unexpected(
        ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  }
  // The field is an 8-bit unsigned number, so values from 101 to 255, and 0, can get this far and
  // are stopped here.
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return std::unexpected(
        ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  // The choice checks come after the plain ones and run section by section. The cache check is
  // last, so its result is the result of the whole validation.
  if (auto valid = validate_routing_choices(routing); !valid) return valid;
  if (auto valid = validate_text_compression(text_compression); !valid) return valid;
  if (auto valid = validate_compatibility(compatibility); !valid) return valid;
  return validate_cache(cache);
}

}  // namespace quorvane::config
