// The platform's last-known-good snapshot as the console watches it: the
// modification time of LKG-CURRENT (refreshed when a boot loads the
// configuration) and the CURRENT-FAILED entries (one per boot that did not).
// Reading it never raises: what cannot be read counts as absent.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "controller/sftp_client.h"

namespace klimora::webui {

struct SnapshotState {
  std::set<std::string> failed;  // names starting with "CURRENT-FAILED"
  int64_t current_mtime = 0;     // of LKG-CURRENT; 0 when it cannot be read
};

SnapshotState read_snapshot(controller::SftpClient& sftp);

}  // namespace klimora::webui
