/*
 * Checks how a request becomes a cache key and how an entry becomes bytes and comes back. The
 * authorization is first reduced to a tenant name by tenant_of, which make_key then combines with
 * the upstream URL and the request body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cache/entry.hpp"
#include "cache/key.hpp"

namespace quorvane::cache {
namespace {

constexpr std::string_view kUrl = "https://api.example.test/v1";
constexpr std::string_view kBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

TEST(CacheKey, EveryInputSeparatesEntries) {
  const std::string tenant_a = tenant_of("Bearer sk-a");
  struct Case {
    const char* name;
    std::string url, tenant, body;
  };
  // Each row changes the base row in one respect, except the last, which changes both URL and
  // tenant. A missing authorization and an empty one must also give different keys.
  const Case cases[] = {
      {"base", std::string(kUrl), tenant_a, std::string(kBody)},
      {"another upstream", "https://other.example.test/v1", tenant_a, std::string(kBody)},
      {"another tenant", std::string(kUrl), tenant_of("Bearer sk-b"), std::string(kBody)},
      {"no authorization", std::string(kUrl), tenant_of(std::nullopt), std::string(kBody)},
      {"an empty authorization", std::string(kUrl), tenant_of(""), std::string(kBody)},
      {"another request", std::string(kUrl), tenant_a, R"({"model":"m","messages":[]})"},
      // Field boundaries are part of the hash: moving bytes between fields is another key.
      {"bytes moved between fields", std::string(kUrl) + "x", tenant_a.substr(1), std::string(kBody)},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = make_key(c.url, c.tenant, c.body);
    // 64 characters is the length of a SHA-256 digest in hex.
    EXPECT_EQ(key.size(), 64U);
    EXPECT_EQ(key, make_key(c.url, c.tenant, c.body)) << "the same inputs give the same key";
    // insert reports false for a key already in the set, so each case is compared with all the
    // earlier ones.
    EXPECT_TRUE(keys.insert(key).second) << "collides with an earlier case";
  }
}

TEST(CacheKey, TenantIsAHashNeverTheValue) {
  const std::string secret = "Bearer sk-live-0123456789abcdef";
  const std::string tenant = tenant_of(secret);
  EXPECT_EQ(tenant, sha256_hex(secret));
  EXPECT_EQ(tenant.find("sk-live"), std::string::npos);
  EXPECT_EQ(tenant_of(std::nullopt), "anonymous");
  // A known vector: SHA-256("abc").
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CacheEntry, RoundTripsBothKindsByteForByte) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  std::string binary("a\0b\r\n\xff", 6);
  const Entry cases[] = {
      {Entry::Kind::Whole, R"({"id":"x","choices":[]})", {}},
      {Entry::Kind::Whole, binary, {}},
      {Entry::Kind::Whole, "", {}},
      {Entry::Kind::Stream, "", {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}},
      {Entry::Kind::Stream, "", {binary, "", "data: x\r\n\r\n"}},
  };
  for (const auto& entry : cases) {
    auto decoded = decode_entry(encode_entry(entry));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, entry);
  }
  // The shortcut for whole answers must write the same bytes as the general encoder, because
  // decode_entry reads both.
  EXPECT_EQ(encode_whole_entry(binary), encode_entry(cases[1]));
}

TEST(CacheEntry, DamagedOrForeignValuesDecodeToNothing) {
  // A valid stream entry to cut short: without its last 3 bytes the final event is incomplete, and
  // 5 bytes end long before the first event does.
  const std::string stream = encode_entry({Entry::Kind::Stream, "", {"data: one\n\n", "data: [DONE]\n\n"}});
  const std::string cases[] = {
      "", "xyz", "QS2", "QW0{}", stream.substr(0, stream.size() - 3), stream.substr(0, 5),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(decode_entry(value));
  }
}

}  // namespace
}  // namespace quorvane::cache
