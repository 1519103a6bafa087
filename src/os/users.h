// The users a run acts for, and users' names, for the checks of who may use
// the setup page and whose files an installation may read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

// A user account: on Linux its uid; on Windows a number this process gives
// each account (SID) it meets, the same number for the same account.
using UserId = std::uint32_t;

// This process's user, root, and the user who started it through sudo or
// pkexec (SUDO_UID, PKEXEC_UID). On Windows: this process's user and the
// local system account.
std::vector<UserId> invokingUsers();

// The user's login name (on Windows "DOMAIN\name"), or "user UID" when the
// system does not know it (on Windows "user" and the SID when it knows the
// SID only).
std::string userName(UserId uid);

}  // namespace cv
