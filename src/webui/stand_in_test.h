// The console's tests use the shared stand-in processor; this adds the
// console's file list. Test-only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fault_stream.h"
#include "testing/stand_in.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "testing/test_support.h"
#include "webui/console.h"
#include "webui/session.h"

namespace klimora::webui::testing {

namespace fs = std::filesystem;
namespace t = controller::testing;

using controller::testing::env_or;
using controller::testing::ScriptedConsole;
using controller::testing::StandIn;
using controller::testing::StepClock;

inline const std::vector<std::string> FILES = {controller::CLIMATE, controller::DEVICES, controller::SYSTEM, controller::LOCATIONS};

// A request as the page that connected the console's current session sends
// it: with that session's token, unless the body names one itself.
inline json::Value as_page(const Console& console, json::Value body) {
  auto sess = console.current_session();
  if (sess && body.is_object() && !body.find("session")) body.as_object().set("session", sess->token);
  return body;
}

}  // namespace klimora::webui::testing
