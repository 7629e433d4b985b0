// Every built-in rule against texts that hold its secret (and what the redacted
// text must read) and against near-misses that must pass unchanged.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "guard/rules.hpp"
#include "guard_test_support.hpp"

namespace quorvane::guard {
namespace {

using namespace testing;

struct Case {
  std::string rule;
  std::string text;
  std::string expected;  // the redacted text; equal to text for a negative case
};

std::string s(const char* text) { return text; }
std::string r(const std::string& id) { return "[REDACTED:" + id + "]"; }

std::vector<Case> cases() {
  const std::string pem_rsa = "-----BEGIN RSA PRIVATE KEY-----\n" + s(kPemBody) + "-----END RSA PRIVATE KEY-----";
  const std::string pem_escaped = "-----BEGIN PRIVATE KEY-----\\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3"
                                  "\\nYx2eqzDV+xeG8kx/sQFV18S5JhzGeIGNA72wSG5LlT4tNUqPDAzZAdOKBaYbNY\\n-----END PRIVATE KEY-----\\n";
  return {
      {"aws-access-key-id", "id = " + s(kAwsKeyId) + "\n", "id = " + r("aws-access-key-id") + "\n"},
      {"aws-access-key-id", "ASIAY34FZKBOKMUTVV7A", r("aws-access-key-id")},
      {"aws-access-key-id", "XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE"},    // inside a longer word
      {"aws-access-key-id", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},        // one short
      {"aws-access-key-id", "akiaiosfodnn7example", "akiaiosfodnn7example"},      // wrong case
      {"aws-secret-access-key", "aws_secret_access_key = " + s(kAwsSecret),
       "aws_secret_access_key = " + r("aws-secret-access-key")},
      {"aws-secret-access-key", "\"SecretAccessKey\": \"" + s(kAwsSecret) + "\",",
       "\"SecretAccessKey\": \"" + r("aws-secret-access-key") + "\","},
      {"aws-secret-access-key", "aws_secret_access_key = " + std::string(40, 'x'),
       "aws_secret_access_key = " + std::string(40, 'x')},                          // placeholder
      {"aws-secret-access-key", s(kAwsSecret), s(kAwsSecret)},                      // no key name
      {"gcp-service-account-key",
       "{\"type\": \"service_account\", \"private_key\": \"" + pem_escaped + "\", \"client_email\": \"a@b\"}",
       "{\"type\": \"service_account\", \"private_key\": \"" + r("gcp-service-account-key") +
           "\", \"client_email\": \"a@b\"}"},
      {"azure-storage-account-key",
       "DefaultEndpointsProtocol=https;AccountName=devstoreaccount1;AccountKey=" + s(kAzuriteKey) + ";",
       "DefaultEndpointsProtocol=https;AccountName=devstoreaccount1;AccountKey=" +
           r("azure-storage-account-key") + ";"},
      {"azure-storage-account-key", "AccountKey=abc==;", "AccountKey=abc==;"},
      {"github-token", "token: " + s(kGithubToken), "token: " + r("github-token")},
      {"github-token", "ghp_" + std::string(36, 'x'), "ghp_" + std::string(36, 'x')},   // placeholder
      {"github-token", s(kGithubToken) + "Z", s(kGithubToken) + "Z"},                      // too long
      {"github-token", "ghx_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j", "ghx_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j"},
      {"github-fine-grained-token", "export GH=" + s(kGithubPat), "export GH=" + r("github-fine-grained-token")},
      {"github-fine-grained-token", "github_pat_short_one", "github_pat_short_one"},
      {"gitlab-token", "PRIVATE-TOKEN: " + s(kGitlabToken), "PRIVATE-TOKEN: " + r("gitlab-token")},
      {"gitlab-token", "glpat-ZO9jDOmlpFbYfogYtGEwq8Nm3Xa.01.171f2a9bc end.", r("gitlab-token") + " end."},
      {"gitlab-token", "use " + s(kGitlabToken) + ".", "use " + r("gitlab-token") + "."},
      {"gitlab-token", "glpat-xxxxxxxxxxxxxxxxxxxx", "glpat-xxxxxxxxxxxxxxxxxxxx"},
      {"gitlab-token", "glpat-tooShort12", "glpat-tooShort12"},
      {"npm-token", "//registry.npmjs.org/:_authToken=" + s(kNpmToken),
       "//registry.npmjs.org/:_authToken=" + r("npm-token")},
      {"anthropic-api-key", "key " + s(kAnthropicKey), "key " + r("anthropic-api-key")},
      {"anthropic-api-key", "sk-ant-api03-abc", "sk-ant-api03-abc"},
      {"openai-api-key", "Bearer " + s(kOpenaiProjectKey), "Bearer " + r("openai-api-key")},
      {"openai-api-key", s(kOpenaiLegacyKey) + ".", r("openai-api-key") + "."},
      {"openai-api-key", "sk-proj-...", "sk-proj-..."},
      {"openai-api-key", "risk-assessment-of-the-whole-project-and-its-dependencies",
       "risk-assessment-of-the-whole-project-and-its-dependencies"},
      {"google-api-key", "?key=" + s(kGoogleKey) + "&x=1", "?key=" + r("google-api-key") + "&x=1"},
      {"google-api-key", "AIzaShort", "AIzaShort"},
      {"huggingface-token", "HF " + s(kHuggingfaceToken), "HF " + r("huggingface-token")},
      {"slack-token", "SLACK=" + s(kSlackDocsToken), "SLACK=" + r("slack-token")},
      {"slack-token", "xoxb-", "xoxb-"},
      {"slack-webhook-url", "url: https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX done",
       "url: " + r("slack-webhook-url") + " done"},
      {"slack-webhook-url", "https://hooks.slack.com/", "https://hooks.slack.com/"},
      {"stripe-secret-key", "stripe.api_key = '" + s(kStripeDocsKey) + "'", "stripe.api_key = '" + r("stripe-secret-key") + "'"},
      {"stripe-secret-key", s(kStripeLiveKey), r("stripe-secret-key")},
      {"stripe-secret-key", "pk_live_mtkoQllyV9w9ejbPnWj7WZOA", "pk_live_mtkoQllyV9w9ejbPnWj7WZOA"},  // publishable
      {"stripe-webhook-secret", s(kStripeWebhook), r("stripe-webhook-secret")},
      {"jwt", "Authorization: Bearer " + s(kJwtDocs), "Authorization: Bearer " + r("jwt")},
      {"jwt", "eyJub3QiOiJhIGp3dCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36",
       "eyJub3QiOiJhIGp3dCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36"},  // header has no alg
      {"private-key", "key:\n" + pem_rsa + "\nend", "key:\n" + r("private-key") + "\nend"},
      {"private-key", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + s(kPemBody), r("private-key") + "\n"},  // cut off
      {"private-key", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B\n\n" +
                          s(kPemBody) + "-----END RSA PRIVATE KEY-----",
       r("private-key")},
      {"private-key", "if line == \"-----BEGIN PRIVATE KEY-----\":", "if line == \"-----BEGIN PRIVATE KEY-----\":"},
      {"private-key", "-----BEGIN PUBLIC KEY-----\n" + s(kPemBody) + "-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\n" + s(kPemBody) + "-----END PUBLIC KEY-----"},
      {"database-url-password", "DATABASE_URL=postgres://app:s3cr3t-Pa55@db.internal:5432/app",
       "DATABASE_URL=postgres://app:" + r("database-url-password") + "@db.internal:5432/app"},
      {"database-url-password", "redis://:hunter2@cache:6379/0", "redis://:" + r("database-url-password") + "@cache:6379/0"},
      {"database-url-password", "mongodb+srv://u:p4ss@cluster0.example.net", "mongodb+srv://u:" + r("database-url-password") + "@cluster0.example.net"},
      {"database-url-password", "postgres://app@db/app", "postgres://app@db/app"},                  // no password
      {"database-url-password", "postgres://app:${DB_PASSWORD}@db/app", "postgres://app:${DB_PASSWORD}@db/app"},
      {"database-url-password", "https://user:pass@example.com", "https://user:pass@example.com"},  // not a database
      {"dotenv-secret", "DEBUG=1\nSTRIPE_WEBHOOK_SECRET=abc123def456\nPORT=80",
       "DEBUG=1\nSTRIPE_WEBHOOK_SECRET=" + r("dotenv-secret") + "\nPORT=80"},
      {"dotenv-secret", "export DB_PASSWORD=\"correct horse battery\"", "export DB_PASSWORD=\"" + r("dotenv-secret") + "\""},
      {"dotenv-secret", "MY_API_KEY='q8Zr31'", "MY_API_KEY='" + r("dotenv-secret") + "'"},
      {"dotenv-secret", "A=1\\nGITHUB_TOKEN=abcdef123\\nB=2", "A=1\\nGITHUB_TOKEN=" + r("dotenv-secret") + "\\nB=2"},
      {"dotenv-secret", "  SECRET_KEY = django-insecure-8x!2", "  SECRET_KEY = " + r("dotenv-secret")},
      {"dotenv-secret", "API_TOKEN=${API_TOKEN}", "API_TOKEN=${API_TOKEN}"},
      {"dotenv-secret", "exportAPI_TOKEN=abcdef", "exportAPI_TOKEN=abcdef"},
      {"dotenv-secret", "my_API_TOKEN=abcdef", "my_API_TOKEN=abcdef"},
      {"dotenv-secret", "DB_PASSWORD=", "DB_PASSWORD="},
      {"dotenv-secret", "SECRET_NAME=prod-db", "SECRET_NAME=prod-db"},              // names a secret, is none
      {"dotenv-secret", "x = compute(API_TOKEN=abc)", "x = compute(API_TOKEN=abc)"},  // not at a line start
  };
}

TEST(GuardRules, EachRuleRedactsItsFormatAndPassesNearMisses) {
  std::set<std::string> covered;
  for (const Case& c : cases()) {
    EXPECT_EQ(redacted(c.text), c.expected) << c.rule << ": " << c.text;
    covered.insert(c.rule);
  }
  for (const Rule& rule : builtin_rules()) EXPECT_TRUE(covered.contains(rule.id)) << rule.id;
}

TEST(GuardRules, NamesTheRuleThatMatched) {
  for (const Case& c : cases()) {
    if (c.text == c.expected) continue;
    Report report;
    std::string text = c.text;
    default_guard().redact(text, report);
    EXPECT_EQ(report.rule_ids, std::vector<std::string>{c.rule}) << c.text;
  }
}

TEST(GuardRules, IdsAreUniqueAndEveryPatternCompilesAlone) {
  std::set<std::string> ids;
  for (const Rule& rule : builtin_rules()) {
    EXPECT_TRUE(ids.insert(rule.id).second) << rule.id;
    const auto compiled = Scanner::compile({rule});
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error());
  }
}

}  // namespace
}  // namespace quorvane::guard
