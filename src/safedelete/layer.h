// The layer as loaded into a process: its start-up, which reads the
// switches once, and the state that the replaced operations share. Without
// a session id it stays inactive and every replaced operation goes straight
// to the native one.
#pragma once

#include <string>

#include "safedelete/broker_client.h"
#include "safedelete/safe_delete.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

struct Layer {
  Settings settings;
  std::string shim_dir;    // the directory holding the layer's library
  std::string layer_path;  // the library itself
  Broker broker;
  SafeDelete safe_delete;
  bool safe_delete_installed = false;  // the safe replacements are on
  bool diagnostic_installed = false;   // native deletions with the denial line
  bool brokered_opens_installed = false;
  bool brokered_host_ops_installed = false;
};

// The active layer, or null while inactive (or before start-up).
Layer* active_layer();

// Start-up; runs once when the library is loaded.
void start_layer();

}  // namespace klimora::safedelete
