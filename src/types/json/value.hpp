/*
 * Holds any JSON value in one variant, with arrays and objects containing further values, so a
 * document is a tree that owns all its parts. Implicit constructors choose the alternative from
 * the C++ type. Callers then test the kind, take a typed pointer that is null on a mismatch, or
 * visit the variant through storage().
 */
#pragma once
// A generic JSON value. Objects keep their members in ascending byte order of
// the names (a repeated name keeps its last value); numbers keep their kind.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::json {

// Declared early because the two containers below name Value while Value itself stores them.
class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}               // NOLINT
  Value(bool b) : v_(b) {}                              // NOLINT
  // Without this overload a plain int would convert equally well to bool, either 64-bit type or
  // double, and the call would be ambiguous.
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}    // NOLINT
  Value(std::int64_t i) : v_(i) {}                      // NOLINT
  Value(std::uint64_t u) : v_(u) {}                     // NOLINT
  Value(double d) : v_(d) {}                            // NOLINT
  // Keeps string literals from converting to bool, which C++ prefers over building a std::string.
  // The pointer must not be null.
  Value(const char* s) : v_(std::string(s)) {}          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}            // NOLINT
  Value(Array a) : v_(std::move(a)) {}                  // NOLINT
  Value(Object o) : v_(std::move(o)) {}                 // NOLINT

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // Any number as a double.
  double as_double() const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // The alternative counts too: Value(1) holds a signed integer and differs from Value(1.0) and
  // from an unsigned 1.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// Integers beyond 2^53 may be rounded. A value that is no number gives 0.0, so use is_number to
// tell it from a real zero.
inline double Value::as_double() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return 0.0;
}

}  // namespace quorvane::json
