// The installed service's names, the same on every system.
#pragma once

namespace cv {

inline constexpr const char* kServiceName = "corvellan-gateway";
inline constexpr const char* kServiceDisplayName = "corvellan Secure Gateway";

}  // namespace cv
