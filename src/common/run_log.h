// The run log "运行日志.txt" beside the executable: one record per internal
// failure, for the installer to send to support. Nothing of it reaches the
// console window, and it never holds a password.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace klimora::common {

// The directory the run log goes to: the program directory unless main set
// another from its options. One setting for the whole process, because the
// window and the handler of uncaught failures log without any context.
void set_run_log_dir(std::string dir);
// The run log's path: that directory joined with "运行日志.txt".
std::string run_log_path();

// Appends: a line break, "[YYYY-mm-dd HH:MM:SS] Type: text", a line break,
// then the trace (when given). Failures to write are ignored.
void log_internal_error(std::string_view type_name, std::string_view text, std::string_view trace = {});

// The name a failure is reported under: the class name of the exception
// without its namespaces ("PlanError", "LinkError"), "Error" when unknown.
std::string type_name_of(const std::exception& e);

}  // namespace klimora::common
