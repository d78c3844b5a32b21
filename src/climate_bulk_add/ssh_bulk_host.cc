/*
 * Implements BulkHost over SSH. connect stores the credentials and opens the run's link, and reads
 * go through that link's SFTP. write replaces files through the link, handing replace_files a
 * factory that reconnects with the stored credentials, and uploads schedules from its callback.
 * reboot needs an open link.
 */
#include "climate_bulk_add/ssh_bulk_host.h"

#include <stdexcept>

#include "controller/console.h"
#include "controller/schedules.h"

namespace klimora::climate_bulk_add {

SshBulkHost::SshBulkHost(std::filesystem::path known_hosts, std::optional<int> greeting_wait_s) {
  opts_.known_hosts = std::move(known_hosts);
  opts_.greeting_wait_s = greeting_wait_s;
}

SshBulkHost::~SshBulkHost() {
  // Overwrites the password's characters before the string is released.
  for (char& c : password_) c = '\0';
}

void SshBulkHost::connect(const std::string& host, const std::string& user, const std::string& password) {
  host_ = host;
  user_ = user;
  password_ = password;
  link_.emplace(controller::connect(host, user, password, opts_));
}

std::string SshBulkHost::read_file(std::string_view path) { return link_->sftp().read_file(path); }

std::optional<json::Value> SshBulkHost::read_schedule_template() {
  return controller::read_schedule_template(link_->sftp());
}

WriteOutcome SshBulkHost::write(const std::vector<controller::Replacement>& files,
                                const std::vector<int64_t>& load_ids, const std::optional<json::Value>& schedule) {
  WriteOutcome w;
  // Opens a connection only when replace_files calls it, using the credentials saved by connect,
  // which must have run first.
  auto fresh = controller::fresh_link_from([this] { return controller::connect(host_, user_, password_, opts_); });
  // w.schedules is set only if replace_files calls the callback, and then holds the number of
  // schedules uploaded.
  w.report = controller::replace_files(link_->sftp(), files, fresh, [&](controller::SftpClient& sftp) {
    w.schedules = controller::upload_schedules(sftp, load_ids, schedule).size();
  });
  return w;
}

void SshBulkHost::close() noexcept {
  // Tolerates a missing link, and resetting afterwards makes a second close do nothing.
  if (link_) link_->close();
  link_.reset();
}

void SshBulkHost::reboot() {
  if (!link_) throw std::runtime_error("not connected");
  controller::reboot(link_->transport());
}

}  // namespace klimora::climate_bulk_add
