#include "controller/known_hosts.h"

#include "common/app_dir.h"
#include "common/platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace klimora::controller {
namespace {

// One process-wide lock: links opened in parallel must not interleave lines.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

std::optional<HostKey> find_in(const std::filesystem::path& file, std::string_view host_id) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string id, type, b64;
    if (!(ls >> id >> type >> b64)) continue;
    if (id == host_id) return HostKey{type, b64};
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path default_known_hosts_path() {
  return common::path_from_utf8(common::program_dir()) / KNOWN_HOSTS_FILE;
}

std::filesystem::path known_hosts_path(const std::optional<std::string>& chosen, const std::string& app_dir) {
  return chosen ? common::path_from_utf8(*chosen) : common::path_from_utf8(app_dir) / KNOWN_HOSTS_FILE;
}

std::string known_host_id(const HostPort& hp) {
  std::string host;
  for (char c : hp.host) host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (hp.port == SSH_PORT) return host;
  return "[" + host + "]:" + std::to_string(hp.port);
}

std::optional<HostKey> KnownHosts::find(std::string_view host_id) const {
  std::lock_guard lock(store_lock());
  return find_in(file_, host_id);
}

HostKeyVerdict KnownHosts::check(std::string_view host_id, const HostKey& key) {
  std::lock_guard lock(store_lock());
  if (auto known = find_in(file_, host_id)) {
    return *known == key ? HostKeyVerdict::Matches : HostKeyVerdict::Changed;
  }
  std::ofstream out(file_, std::ios::app | std::ios::binary);  // one line ending on every system
  out << host_id << ' ' << key.type << ' ' << key.base64 << '\n';
  out.flush();
  if (!out) throw std::runtime_error("主机密钥记不下来：写不了 " + common::utf8_of(file_));
  return HostKeyVerdict::Recorded;
}

std::string changed_key_message(const HostPort& hp, const std::filesystem::path& file) {
  return "处理器 " + host_port_text(hp) +
         " 的主机密钥和第一次连接时记下的不一样，已拒绝连接。"
         "可能这台处理器换过、重置过或重装过系统，也可能有别的设备占用了这个地址。"
         "确认是换过或重置过的处理器后，用记事本打开 " +
         common::utf8_of(file) + "，删掉以 " + known_host_id(hp) + " 开头的那一行并保存，再连接一次，新的密钥就会记下来。";
}

}  // namespace klimora::controller
