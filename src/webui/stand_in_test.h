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

#include "controller/fault_stream.h"
#include "controller/stand_in.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/test_support.h"
#include "webui/console.h"

namespace klimora::webui::testing {

namespace fs = std::filesystem;
namespace t = controller::testing;

using controller::testing::env_or;
using controller::testing::ScriptedConsole;
using controller::testing::StandIn;
using controller::testing::StepClock;

inline const std::vector<std::string> FILES = {controller::CFG, controller::DEV, controller::SYS, controller::LOC};

}  // namespace klimora::webui::testing
