// run_window on Linux: loads the window module beside the executable and runs
// it. A build without WebKitGTK has no module; then, as when the module
// cannot load (a library missing on this machine), the console falls back to
// the browser.
#include <string>

#include "common/app_dir.h"
#include "common/desktop.h"
#include "common/run_log.h"
#include "window/window.h"
#include "window/window_module.h"

namespace klimora::webui {

bool run_window(const std::string& url, const std::string& icon_path) {
  std::string path;
  try {
    path = common::program_dir() + "/" + KLIMORA_WINDOW_MODULE;
  } catch (const std::exception& e) {
    common::log_internal_error("WindowError", e.what());
    return false;
  }
  if (!common::is_regular_file(path)) {
    common::log_internal_error("WindowError", "this build has no embedded web view (built without WebKitGTK)");
    return false;
  }
  std::string why;
  void* module = common::load_module(path, why);
  if (!module) {
    common::log_internal_error("WindowError", "the window module could not be loaded: " + why);
    return false;
  }
  auto entry = reinterpret_cast<int (*)(const char*, const char*)>(common::module_symbol(module, KLIMORA_WINDOW_ENTRY));
  if (!entry) {
    common::log_internal_error("WindowError", "the window module has no entry point");
    return false;
  }
  // The module stays loaded: GTK cannot be unloaded from a running process.
  return entry(url.c_str(), icon_path.c_str()) == 1;
}

}  // namespace klimora::webui
