// The UserId numbers of users.h on Windows, for the Windows platform files.
#pragma once

#include "os/users.h"

#include <vector>

namespace cv {

// The number of the account with this SID: the same for the same account for
// the life of the process.
UserId userIdOfSid(const std::vector<unsigned char>& sid);

}  // namespace cv
