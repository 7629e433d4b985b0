// The built-in rule table. Each pattern follows the token format its issuer
// documents; where a rule narrows the match, the named part is what gets replaced.

#include "guard/rules.hpp"

#include <vector>

namespace quorvane::guard {

namespace {

std::vector<Rule> make_builtin_rules() {
  using enum Extent;
  using enum Edge;
  using enum Check;
  return {
      {"aws-access-key-id", R"((?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16})", false, Whole, Alnum, Shape},
      {"aws-secret-access-key",
       R"((?i:aws_?secret_?access_?key|aws_?secret_?key|secret_?access_?key)["']?[ \t]*[:=][ \t]*["']?[A-Za-z0-9/+]{40})",
       false, AssignedValue, Base64, HighEntropy},
      // The "private_key" member of a service-account JSON key file.
      {"gcp-service-account-key",
       R"("private_key"[ \t]*:[ \t]*"-----BEGIN PRIVATE KEY-----[^"]*-----END PRIVATE KEY-----[^"]*")",
       false, AssignedValue, Free, Shape},
      {"azure-storage-account-key", R"(AccountKey=[A-Za-z0-9+/]{86}==)", false, AssignedValue, Free, Shape},
      {"github-token", R"(gh[pousr]_[A-Za-z0-9]{36})", false, Whole, Word, Entropy},
      {"github-fine-grained-token", R"(github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59})", false, Whole,
       Word, Entropy},
      {"gitlab-token", R"(gl(?:pat|oas|dt|rt|cbt|ptt|ft|imt|agent|soat)-[A-Za-z0-9_\-]{20,}(?:\.[A-Za-z0-9_\-.]+)?)", false,
       Whole, WordDash, Entropy},
      {"npm-token", R"(npm_[A-Za-z0-9]{36})", false, Whole, Word, Entropy},
      {"anthropic-api-key", R"(sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_\-]{80,})", false, Whole,
       WordDash, Entropy},
      {"openai-api-key", R"(sk-(?:(?:proj|svcacct|admin)-[A-Za-z0-9_\-]{40,}|[A-Za-z0-9]{48}))",
       false, Whole, WordDash, Entropy},
      {"google-api-key", R"(AIza[0-9A-Za-z_\-]{35})", false, Whole, WordDash, Entropy},
      {"huggingface-token", R"(hf_[A-Za-z0-9]{34})", false, Whole, Word, Entropy},
      {"slack-token", R"(xox[abposre]-[0-9A-Za-z\-]{10,}|xapp-[0-9]-[A-Za-z0-9\-]{10,})", false,
       Whole, WordDash, Entropy},
      {"slack-webhook-url",
       R"(https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/]{20,})", false,
       Whole, Free, Shape},
      {"stripe-secret-key", R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{20,})", false, Whole, Word,
       Entropy},
      {"stripe-webhook-secret", R"(whsec_[A-Za-z0-9+/=]{32,})", false, Whole, Base64, Entropy},
      {"jwt", R"(eyJ[A-Za-z0-9_\-]{5,}\.eyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{16,})", false, Whole,
       WordDash, JwtHeader},
      {"private-key", R"(-----BEGIN[A-Z0-9 ]{0,32}PRIVATE KEY(?: BLOCK)?-----)", false, PemBlock,
       Free, PemBody},
      {"database-url-password",
       R"((?i:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver)://[^\s:/@"'<>]*:[^\s/@"'<>]+@)",
       false, UrlPassword, Free, NotPlaceholder},
      // KEY=value lines of .env files whose key ends in a secret's name (also inside
      // JSON text, after a "\n" escape).
      {"dotenv-secret",
       R"((?:SECRET|SECRET_KEY|TOKEN|PASSWORD|PASSWD|API_KEY|APIKEY|PRIVATE_KEY|ACCESS_KEY)[ \t]*=[ \t]*(?:"[^"\n]+"|'[^'\n]+'|[^\s"'#\\][^\s#\\]*))",
       true, AssignedValue, Free, NotPlaceholder},
  };
}

}  // namespace

std::span<const Rule> builtin_rules() {
  static const std::vector<Rule> kRules = make_builtin_rules();
  return kRules;
}

const Rule* find_builtin_rule(std::string_view id) {
  for (const Rule& rule : builtin_rules()) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

}  // namespace quorvane::guard
