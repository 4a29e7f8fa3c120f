// The monotonic clock the session runs on: milliseconds from a fixed origin, never going back.
#pragma once
#include <chrono>

namespace dorvex::platform {

inline std::chrono::milliseconds MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace dorvex::platform
