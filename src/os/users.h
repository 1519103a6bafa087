// The users a run acts for, and users' names, for the checks of who may use
// the setup page and whose files an installation may read.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cv {

// This process's user, root, and the user who started it through sudo or
// pkexec (SUDO_UID, PKEXEC_UID).
std::vector<uid_t> invokingUsers();

// The user's login name, or "user UID" when the system does not know it.
std::string userName(uid_t uid);

}  // namespace cv
