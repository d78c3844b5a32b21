// This program and the computer it runs on, as the system tells them: the
// program's own path, its process id, the computer's name and the command
// line's arguments in UTF-8. process_posix.cc and process_win.cc implement
// it; the build picks one. Never starts or ends a process.
#pragma once

#include <string>
#include <vector>

namespace klimora::common {

// The running executable's full path, UTF-8. Raises std::runtime_error when
// the system cannot tell.
std::string executable_path();

int process_id();

// This computer's name as the operator knows it (UTF-8); "" when the system
// will not tell.
std::string machine_name();

// The command line's arguments (the program's name first) as UTF-8 text.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace klimora::common
