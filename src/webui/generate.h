// The planner call shared by preview and apply: the shipped template, the
// session's documents keyed by file name, one room per zone, plan_native.
#pragma once

#include <cstdint>
#include <string>

#include "common/app_dir.h"
#include "json/value.h"
#include "native_build/plan.h"
#include "native_build/plan_file.h"
#include "webui/documents.h"

namespace klimora::webui {

// The template beside the program; Fail "模板缺失：…" when it is not there.
native_build::NativeTemplate load_template(const common::ProgramDirs& dirs);

// `rooms`: list of {"id", "count"}; `assign` and `names`: null or lists.
native_build::NativePlan generate(const common::ProgramDirs& dirs, const Docs& docs, int64_t zones, const json::Value& rooms,
                                  const std::string& prefix, const json::Value& assign, const json::Value& names);

// The same for a typed request (a session's pending plan).
native_build::NativePlan generate(const common::ProgramDirs& dirs, const Docs& docs,
                                  const native_build::PlanRequest& request);

}  // namespace klimora::webui
