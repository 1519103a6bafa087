// Moments the time formatting tests share.
#pragma once

#include <chrono>
#include <ctime>

namespace cv {

inline std::chrono::system_clock::time_point at(std::time_t secs, long nanos = 0) {
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::nanoseconds(nanos);
}

constexpr std::time_t kWinter = 1704067200;  // 2024-01-01T00:00:00Z
constexpr std::time_t kSummer = 1719792000;  // 2024-07-01T00:00:00Z

}  // namespace cv
