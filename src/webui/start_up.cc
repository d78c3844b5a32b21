/*
 * Builds the operator's start banner from two checks: missing shipped files and an unwritable
 * program folder. Any finding puts a heading first and a blank line last, and no finding gives an
 * empty list.
 */
#include "webui/start_up.h"

#include "common/files.h"
#include "common/message.h"
#include "common/process.h"

namespace klimora::webui {

using common::Message;
using common::tr;

std::vector<std::string> start_up_problems(const common::ProgramDirs& dirs) {
  std::vector<std::string> lines;
  std::vector<std::string> missing;
  // All missing files are gathered first and go into a single message.
  for (const char* rel : {"webui/index.html", "templates/bacnet-native/template.json"})
    if (!common::find_shipped_file(dirs, rel)) missing.push_back(rel);
  if (!missing.empty()) {
    std::string program = "klimora";
    try {
      // Falls back to "klimora" when the executable's name cannot be had.
      program = common::utf8_of(common::path_from_utf8(common::executable_path()).filename());
    } catch (const std::exception&) {
    }
    lines.push_back(tr(Message("webui.files_missing", {{"files", missing}})));
    lines.push_back(tr(Message("webui.unpack_whole", {{"program", program}})));
  }
  if (!common::folder_takes_files(dirs.app)) {
    lines.push_back(tr(Message("webui.folder_not_writable", {{"folder", dirs.app}})));
    lines.push_back(tr(Message("webui.folder_needed_for")));
    lines.push_back(tr(Message("webui.move_folder")));
  }
  if (!lines.empty()) {
    lines.insert(lines.begin(), tr(Message("webui.start_checks_failed")));
    lines.push_back("");
  }
  return lines;
}

}  // namespace klimora::webui
