// The elevated copy's side of the token hand-over. On Windows it runs as the
// user who prepared the files, elevated, on files in that user's own folder
// for temporary files, which the page made for that user alone; the token
// file must be a regular file, and it is deleted once a token was read from
// it.
#include "service/service.h"

#include "base/fileio.h"
#include "base/log.h"
#include "os/process.h"
#include "os/winapi_windows.h"
#include "service/tokenfile.h"

#include <windows.h>


namespace cv {

std::string readInstallTokenFile(const std::string& path) {
  unattendedInstall.store(true);
  Error opened;
  int log = openForAppending(path + ".log", true, opened);
  if (log >= 0) logAlsoToFile(log);
  std::string token;
  if (Error err = readRegularFile(path, kMaxTokenFile, token)) {
    exitWithError("Not installed: cannot read the install token: " + path + ": " + err.text());
  }
  parsedInstallToken(token);  // a file that holds no token stays
  DeleteFileW(widen(path).c_str());
  return token;
}

}  // namespace cv
