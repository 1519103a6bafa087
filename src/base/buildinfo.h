// Build settings.
#pragma once

#ifndef GATEWAY_DEFAULT_SERVER_URL
#define GATEWAY_DEFAULT_SERVER_URL "wss://gateway.corvellan.io/ws/tunnels"
#endif

namespace cv {

// The cloud server used when the configuration names none; shown in hints.
inline constexpr const char* defaultServerURL = GATEWAY_DEFAULT_SERVER_URL;

}  // namespace cv
