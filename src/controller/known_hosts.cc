#include "controller/known_hosts.h"

#include "common/app_dir.h"
#include "common/files.h"

#include <fstream>
#include <iterator>
#include <vector>
#include <stdexcept>
#include <system_error>

namespace klimora::controller {
namespace {

// One process-wide lock: links opened in parallel must not interleave lines.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

// What the file says about one host.
struct Entry {
  std::optional<HostKey> key;
  bool unreadable = false;  // no key, but a line naming the host could not be read
};

bool plain_text(std::string_view line) {
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 ? c != '\t' : u > 0x7e) return false;
  }
  return true;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!field.empty()) out.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

// A line's first field names one host or several, separated by commas.
bool names(std::string_view hosts, std::string_view host_id) {
  size_t start = 0;
  for (;;) {
    const size_t comma = hosts.find(',', start);
    if (hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == host_id)
      return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// The file's first readable entry for the host. A line that is not plain
// "name type key" text (a stray mark, another encoding, a key cut short)
// counts against the host when any of its words, read past the bytes that
// are not plain text, names it: that host is then never trusted anew.
Entry find_in(const std::filesystem::path& file, std::string_view host_id) {
  Entry entry;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return entry;
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    entry.unreadable = true;
    return entry;
  }
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // saved as "UTF-8 with BOM"
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string> words = fields(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (plain_text(line) && words.size() >= 3) {
      if (names(words[0], host_id)) {
        entry.key = HostKey{words[1], words[2]};
        entry.unreadable = false;
        return entry;
      }
      continue;
    }
    // The bytes that are not plain text dropped ("1\0" of UTF-16 is "1"),
    // and taken as spaces (a non-breaking space between the fields).
    std::string dropped, spaced;
    for (char c : line) {
      const bool plain = plain_text(std::string_view(&c, 1));
      if (plain) dropped.push_back(c);
      spaced.push_back(plain ? c : ' ');
    }
    for (const std::string* cleaned : {&dropped, &spaced})
      for (const std::string& word : fields(*cleaned))
        if (names(word, host_id)) entry.unreadable = true;
  }
  return entry;
}

// Whether the file ends in the middle of a line (saved by an editor without
// a last line end): a new line must not be glued to it.
bool ends_without_line_end(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  in.get(last);
  return last != '\n';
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
  return find_in(file_, host_id).key;
}

HostKeyVerdict KnownHosts::check(std::string_view host_id, const HostKey& key) {
  std::lock_guard lock(store_lock());
  const Entry known = find_in(file_, host_id);
  if (known.key) return *known.key == key ? HostKeyVerdict::Matches : HostKeyVerdict::Changed;
  if (known.unreadable) return HostKeyVerdict::Unreadable;
  const bool glued = ends_without_line_end(file_);
  std::ofstream out(file_, std::ios::app | std::ios::binary);  // one line ending on every system
  if (glued) out << '\n';
  out << host_id << ' ' << key.type << ' ' << key.base64 << '\n';
  out.flush();
  if (!out) throw KeyNotRecorded(common::Message("controller.host_key_not_recorded", {{"file", common::utf8_of(file_)}}));
  return HostKeyVerdict::Recorded;
}

common::Message changed_key_refusal(const HostPort& hp, const std::filesystem::path& file) {
  return common::Message("controller.host_key_changed", {{"processor", host_port_text(hp)},
                                                          {"file", common::utf8_of(file)},
                                                          {"host_id", known_host_id(hp)}});
}

common::Message unreadable_key_refusal(const HostPort& hp, const std::filesystem::path& file) {
  return common::Message("controller.host_key_line_unreadable", {{"processor", host_port_text(hp)},
                                                                  {"file", common::utf8_of(file)},
                                                                  {"host_id", known_host_id(hp)}});
}

std::string changed_key_message(const HostPort& hp, const std::filesystem::path& file) {
  return changed_key_refusal(hp, file).text();
}

std::string unreadable_key_message(const HostPort& hp, const std::filesystem::path& file) {
  return unreadable_key_refusal(hp, file).text();
}

}  // namespace klimora::controller

