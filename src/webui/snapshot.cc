/*
 * Reads the snapshot in two separate tries, so a failed listing still lets the LKG-CURRENT time be
 * read, and the reverse.
 */
#include "webui/snapshot.h"

#include "controller/paths.h"

namespace klimora::webui {

SnapshotState read_snapshot(controller::SftpClient& sftp) {
  SnapshotState s;
  try {
    for (const auto& e : sftp.list_dir(controller::LKG_DIR))
      if (e.name.rfind("CURRENT-FAILED", 0) == 0) s.failed.insert(e.name);
  } catch (const std::exception&) {
    // A listing that fails part way is dropped whole.
    s.failed.clear();
  }
  try {
    auto st = sftp.stat(std::string(controller::LKG_DIR) + "/LKG-CURRENT");
    s.current_mtime = st.mtime ? static_cast<int64_t>(*st.mtime) : 0;
  } catch (const std::exception&) {
  }
  return s;
}

}  // namespace klimora::webui
