#pragma once
// A redacting guard over the default rules, and fake secrets in each format. The
// values are generated (random characters in the documented shapes) or the
// issuers' published documentation examples; none is a live credential.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "guard/guard.hpp"

namespace quorvane::guard::testing {

inline std::shared_ptr<const Guard> make_guard(std::string mode = "redact",
                                               config::GuardConfig config = {}) {
  config.secrets = std::move(mode);
  auto guard = Guard::create(config);
  if (!guard) ADD_FAILURE() << guard.error().debug();
  return guard ? *guard : nullptr;
}

inline const Guard& default_guard() {
  static const std::shared_ptr<const Guard> guard = make_guard();
  return *guard;
}

// The text after redaction by the default rules.
inline std::string redacted(std::string text) {
  Report report;
  default_guard().redact(text, report);
  return text;
}

// Published documentation examples.
inline constexpr const char* kAwsKeyId = "AKIAIOSFODNN7EXAMPLE";
inline constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
inline constexpr const char* kStripeDocsKey = "sk_test_4eC39HqLyjWDarjtT1zdp7dc";
inline constexpr const char* kSlackDocsToken = "xoxb-17653672481-19874698323-pdFZKVeTuE8sk7oOcBrzbqgy";
inline constexpr const char* kJwtDocs =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0"
    "IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

// Generated in the documented shapes.
inline constexpr const char* kGithubToken = "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j";
inline constexpr const char* kGithubPat =
    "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";
inline constexpr const char* kGitlabToken = "glpat-ZO9jDOmlpFbYfogYtGEw";
inline constexpr const char* kNpmToken = "npm_LapHp6hgPjryAczD4UDDqcdbTmBQq79GygZn";
inline constexpr const char* kAnthropicKey =
    "sk-ant-api03-o1nKo63sZEqqZ3CYxU_w0A2c-MLpjN_E8A4r-knOh7k_gQvmUZKYiCy6AbaCQYAhIcXhsCAIdB89Sr6wnyc"
    "lVKmtexpDSAA";
inline constexpr const char* kOpenaiProjectKey =
    "sk-proj-A3lxl7kettuA1fToZ0HpXyT4V3cSykBX0hB0RfZScs1EPvZhWfZ5esavyL0dgpaq";
inline constexpr const char* kOpenaiLegacyKey = "sk-uMNfLItCjMB8sKNZAIf5SX7jNctqtP9SC6Uue5005Oqyt3P8";
inline constexpr const char* kGoogleKey = "AIza9cpoQZI5LBIb8azk1tCR0nIbOvV1LUBuzfk";
inline constexpr const char* kHuggingfaceToken = "hf_raTbJg2V1rmghFFwba4eTqRA3hvAMEy7pM";
inline constexpr const char* kStripeLiveKey = "sk_live_mtkoQllyV9w9ejbPnWj7WZOA";
inline constexpr const char* kStripeWebhook = "whsec_wbCIAGA6LfHjSpIpblckqoxFcFi11puE";
inline constexpr const char* kPemBody =
    "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ\n"
    "Yx2eqzDV+xeG8kx/sQFV18S5JhzGeIGNA72wSG5LlT4tNUqPDAzZAdOKBaYbNYrT\n"
    "aZAnMwIDAQABAkEAk3xuu0ByPuM5E4TzsHkxvEz5RJXpdTmvmHePi9s7SDdmJ0yI\n";

}  // namespace quorvane::guard::testing
