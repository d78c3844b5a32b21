/*
 * Gives each processor one lock file under the program folder's lock directory. The constructor
 * turns the host into a file name, tries a system file lock and, on success, writes a note with
 * this program's name, process id and time. When the lock is already held, it reads the holder's
 * note into the WriterBusy message instead. The destructor blanks the note before releasing the
 * lock, so a lock that has been freed names no holder.
 */
#include "controller/writer_lock.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/local_time.h"
#include "common/process.h"
#include "controller/host_port.h"
#include "controller/known_hosts.h"

namespace klimora::controller {

namespace fs = std::filesystem;

namespace {

// What the holder writes into its lock: one line the next writer shows.
std::string holder_note() {
  // Fallback name, used when the executable's path cannot be resolved.
  std::string program = "Klimora";
  try {
    program = common::utf8_of(common::path_from_utf8(common::executable_path()).filename());
  } catch (const std::exception&) {
  }
  // Written in this program's language: the note is the holder's own line.
  return common::Message("controller.writer_note", {{"program", program},
                                                    {"pid", static_cast<int64_t>(common::process_id())},
                                                    {"time", common::local_time_now("%H:%M:%S")}})
      .text();
}

std::string read_note(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The note is capped at 300 bytes and trailing line ends are removed, so an oversized or odd
  // lock file cannot flood the message.
  if (text.size() > 300) text.resize(300);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string writer_lock_name(std::string_view host) {
  HostPort hp;
  try {
    hp = parse_host_port(host);
  } catch (const std::exception&) {
    // An unparsable host is used whole, and hp.port keeps HostPort's default.
    hp.host = std::string(host);
  }
  std::string name;
  // Only lower-case letters, digits, dots and hyphens pass; everything else becomes '_'. The
  // lower-casing comes from known_host_id, since "CP4.Local" must become "cp4.local". For example,
  // "fe80::1" gives "fe80__1-22.lock".
  for (char c : known_host_id({hp.host, SSH_PORT})) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    name.push_back(plain ? c : '_');
  }
  return name + "-" + std::to_string(hp.port) + ".lock";
}

common::Message writer_busy_message(std::string_view host, std::string_view holder) {
  return common::Message(
      "controller.writer_busy",
      {{"host", host},
       {"holder", holder.empty() ? common::Message::verbatim("")
                                 : common::Message("controller.writer_holder", {{"holder", holder}})}});
}

WriterLock::WriterLock(const std::string& app_dir, std::string_view host) {
  const fs::path dir = common::path_from_utf8(app_dir) / LOCK_DIR;
  std::error_code ec;
  // A failure here, such as a file where the folder should be, is a runtime_error, never
  // WriterBusy.
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + common::utf8_of(dir) + ": " + ec.message());
  const fs::path file = dir / common::path_from_utf8(writer_lock_name(host));
  std::optional<common::FileLockHandle> held = common::try_lock_file(file);
  // try_lock_file returns nothing when the lock is held; the note then comes from the holder's
  // copy of the file.
  if (!held) throw WriterBusy(writer_busy_message(host, read_note(file)));
  handle_ = *held;
  // The note is written only after the lock is held, so it never overwrites a living holder's
  // note.
  common::rewrite_locked_file(handle_, holder_note() + "\n");
}

WriterLock::~WriterLock() {
  common::rewrite_locked_file(handle_, "");
  common::release_file_lock(handle_);
}

}  // namespace klimora::controller
