// The processor over SSH for the clone-engine front ends: one link per run
// for reading and writing, a fresh one for putting files back, and the
// reboot exchange on the run's own link.
//
// It keeps the password only to open the put-back link and wipes it when it
// goes; the password never reaches a message, a log or a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "climate_bulk_add/bulk_cli.h"
#include "controller/ssh_link.h"

namespace klimora::climate_bulk_add {

class SshBulkHost : public BulkHost {
 public:
  // Host keys in the given store; `greeting_wait_s` none: the SSH client's own wait.
  explicit SshBulkHost(std::filesystem::path known_hosts, std::optional<int> greeting_wait_s = std::nullopt);
  ~SshBulkHost() override;
  void connect(const std::string& host, const std::string& user, const std::string& password) override;
  std::string read_file(std::string_view path) override;
  std::optional<json::Value> read_schedule_template() override;
  WriteOutcome write(const std::vector<controller::Replacement>& files, const std::vector<int64_t>& load_ids,
                     const std::optional<json::Value>& schedule) override;
  void close() noexcept override;
  // Sends the reboot command over the run's link (the reboot exchange);
  // raises when it cannot be sent.
  void reboot();

 private:
  std::string host_, user_, password_;
  controller::ConnectOptions opts_;
  std::optional<controller::Link> link_;
};

}  // namespace klimora::climate_bulk_add
