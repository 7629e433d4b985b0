/*
 * Computes cache keys and tenant names with OpenSSL's SHA-256. make_key() runs its parts through
 * one hash as length-led fields, in a fixed order; sha256_hex() and tenant_of() hash the bare
 * bytes.
 */
#include "cache/key.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quorvane::cache {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// One hash in progress: add the pieces in order, then call hex() once, since finishing the digest
// ends the context's use.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // A field with its length first: ("ab","c") and ("a","bc") never hash alike.
  void add_field(std::string_view bytes) {
    // Always eight bytes, least significant first, so a key depends neither on byte order nor on
    // the width of size_t.
    std::array<unsigned char, 8> length{};
    auto size = static_cast<std::uint64_t>(bytes.size());
    for (auto& byte : length) {
      byte = static_cast<unsigned char>(size & 0xFFU);
      size >>= 8U;
    }
    EVP_DigestUpdate(context_.get(), length.data(), length.size());
    add(bytes);
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    std::string out;
    out.reserve(std::size_t{size} * 2);
    for (unsigned int i = 0; i < size; ++i) {
      // High half first: the byte 0xA7 becomes "a7".
      out.push_back(kHexDigits[digest[i] >> 4U]);
      out.push_back(kHexDigits[digest[i] & 0x0FU]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.hex();
}

// A value that is present but empty is still hashed, which keeps it apart from "anonymous".
std::string tenant_of(std::optional<std::string_view> authorization) {
  if (!authorization) return "anonymous";
  return sha256_hex(*authorization);
}

std::string make_key(std::string_view upstream_url, std::string_view tenant, std::string_view request_text) {
  Sha256 hash;
  hash.add_field(kKeyFormat);
  hash.add_field(upstream_url);
  hash.add_field(tenant);
  hash.add_field(request_text);
  return hash.hex();
}

}  // namespace quorvane::cache
