// The window when this build has no embedded web view (WebKitGTK was not
// found when it was built): it reports failure, and the console opens the
// page in the default browser instead.
#include "common/run_log.h"
#include "webui/window.h"

namespace klimora::webui {

bool run_window(const std::string&, const std::string&) {
  common::log_internal_error("WindowError", "this build has no embedded web view (built without WebKitGTK)");
  return false;
}

}  // namespace klimora::webui
