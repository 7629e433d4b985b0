/*
 * Gives each cache status its lower-case name; a value outside the enum reads as "miss".
 */
#include "cache/backend.hpp"

namespace quorvane::cache {

std::string_view to_string(CacheStatus status) {
  switch (status) {
    case CacheStatus::Hit:
      return "hit";
    case CacheStatus::Miss:
      return "miss";
    case CacheStatus::Bypass:
      return "bypass";
  }
  return "miss";
}

}  // namespace quorvane::cache
