#include "setup/connect.h"

namespace cv {

// Replaced by the connect flow.
void connectWithToken(ConnectRecord& record, const std::string&, const std::string&) {
  record.update([](connectProgress& p) {
    p.Phase = "failed";
    p.Message = "Connecting with a code is not available in this build yet.";
  });
}

}  // namespace cv
