/*
 * Runs the native planner for a preview or an apply. It loads the shipped template, expands the
 * room choice into one room per zone, and hands plan_native a JSON copy of the documents keyed by
 * file name, along with zone names and the learnt largest id. The typed overload turns a
 * PlanRequest into its JSON form and takes the same path.
 */
#include "webui/generate.h"

#include <fstream>
#include <sstream>

#include "common/app_dir.h"
#include "common/fail.h"
#include "common/files.h"
#include "native_build/room_naming.h"

namespace klimora::webui {

native_build::NativeTemplate load_template(const common::ProgramDirs& dirs) {
  auto path = common::find_shipped_file(dirs, std::string(native_build::NATIVE_TPL));
  if (!path) throw common::Fail(common::Message("webui.template_missing"));
  std::ifstream in(common::path_from_utf8(*path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that could not be opened or read leaves the stream failed before its end; this is
  // refused as a missing template.
  if (!in && !in.eof()) throw common::Fail(common::Message("webui.template_missing"));
  return native_build::load_native_template(ss.str(), *path);
}

native_build::NativePlan generate(const common::ProgramDirs& dirs, const Docs& docs, int64_t zones,
                                  const json::Value& rooms, const std::string& prefix, const json::Value& assign,
                                  const json::Value& names) {
  native_build::NativeTemplate tpl = load_template(dirs);
  // The room choice first: it refuses a count beyond the processor's before the documents are copied.
  std::vector<int64_t> per_zone =
      native_build::expand_assign(zones, rooms, assign.is_array() && !assign.as_array().empty() ? &assign : nullptr);
  json::Value by_name = docs.by_file_name();  // the planner's own copy
  std::vector<std::string> zone_names;
  if (names.is_array())
    for (const json::Value& n : names.as_array()) zone_names.emplace_back(n.is_string() ? n.as_string() : "");
  return native_build::plan_native(std::move(by_name), zones, per_zone, tpl, prefix, std::nullopt, zone_names,
                                   docs.climate_max_id());
}

native_build::NativePlan generate(const common::ProgramDirs& dirs, const Docs& docs,
                                  const native_build::PlanRequest& request) {
  // The typed request goes through its JSON form, so both entry points hand the planner the same
  // members.
  json::Value form = request.to_json();
  return generate(dirs, docs, request.zones, *form.find("rooms"), request.prefix, *form.find("assign"),
                  *form.find("names"));
}

}  // namespace klimora::webui
