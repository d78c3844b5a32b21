/*
 * Sits between an SFTP client and an inner byte stream and reassembles the client's outgoing bytes
 * into length-prefixed packets. Each whole packet other than the init packet (type 1) is parsed
 * into an SftpRequest and given to the rule. The rule lets it pass, has it answered locally with a
 * failure status queued in injected_, or cuts the link for good. Absolute path arguments of
 * passing packets can be rewritten under a root directory before they go on. Reads hand out queued
 * refusals before anything from the inner stream.
 */
#include "testing/fault_stream.h"

#include <algorithm>
#include <cstring>

#include "controller/link_error.h"
#include "controller/sftp_client.h"

namespace klimora::controller::testing {

namespace {

// Reads a big-endian 32-bit word; the caller must already have checked that four bytes are there.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

// Reads an SFTP string: a 4-byte length, then that many bytes. On a short packet it returns false
// and leaves `at` unchanged. For example, "\0\0\0\3abc" read at 0 gives "abc" and moves `at` to 7.
bool read_string(const std::string& p, size_t& at, std::string& out) {
  if (at + 4 > p.size()) return false;
  uint32_t len = be32(p, at);
  if (at + 4 + len > p.size()) return false;
  out = p.substr(at + 4, len);
  at += 4 + len;
  return true;
}

// Type, id and path arguments of one whole packet (length word excluded).
SftpRequest parse(const std::string& packet) {
  SftpRequest r;
  r.type = uint8_t(packet[0]);
  // Skips the type byte and the 4-byte request id.
  size_t at = 5;  // type, request id
  std::string s;
  switch (r.type) {
    case FXP_EXTENDED:
      if (read_string(packet, at, r.extension))
        while (read_string(packet, at, s)) r.paths.push_back(s);
      break;
    case FXP_RENAME:
      while (r.paths.size() < 2 && read_string(packet, at, s)) r.paths.push_back(s);
      break;
    case FXP_OPEN:
    case FXP_LSTAT:
    case FXP_SETSTAT:
    case FXP_REMOVE:
    case FXP_STAT:
    case 11:  // opendir
    case 14:  // mkdir
    case 15:  // rmdir
    case 16:  // realpath
      if (read_string(packet, at, s)) r.paths.push_back(s);
      break;
    default:
      break;
  }
  return r;
}

// How many path strings open the request (after the extension's name).
int path_count(uint8_t type, const std::string& extension) {
  switch (type) {
    case FXP_RENAME:
    case 20:  // symlink
      return 2;
    case FXP_EXTENDED:
      // Only these extensions have paths rewritten; for any other, the name is copied and the rest
      // of the body passes unchanged.
      return extension == "posix-rename@openssh.com" || extension == "hardlink@openssh.com" ? 2
             : extension == "statvfs@openssh.com"                                          ? 1
                                                                                           : 0;
    case FXP_OPEN:
    case FXP_LSTAT:
    case FXP_SETSTAT:
    case FXP_REMOVE:
    case FXP_STAT:
    case 11:
    case 14:
    case 15:
    case 16:
    case 19:  // readlink
      return 1;
    default:
      return 0;
  }
}

// The packet (length word excluded) with every absolute path put under root.
std::string reroot(const std::string& packet, const std::string& root) {
  uint8_t type = uint8_t(packet[0]);
  size_t at = 5;
  // The type byte and request id are copied as they are.
  std::string out = packet.substr(0, 5);
  std::string extension;
  if (type == FXP_EXTENDED) {
    // A packet that cannot be read is forwarded untouched rather than half rewritten.
    if (!read_string(packet, at, extension)) return packet;
    put32(out, uint32_t(extension.size()));
    out += extension;
  }
  int n = path_count(type, extension);
  for (int i = 0; i < n; ++i) {
    std::string path;
    if (!read_string(packet, at, path)) return packet;
    // Relative paths are kept. With root "/tmp/r", the path "/user/Data/x" becomes
    // "/tmp/r/user/Data/x" and gets a new length word.
    if (!path.empty() && path[0] == '/') path = root + path;
    put32(out, uint32_t(path.size()));
    out += path;
  }
  // Attributes, flags and any other fields after the paths are copied as they stand.
  out.append(packet, at, std::string::npos);
  return out;
}

}  // namespace

void FaultStream::write(std::string_view bytes) {
  if (cut_) throw LinkError(LinkErrorKind::Other, "link cut");
  pending_.append(bytes);
  std::string forward;
  // One write can hold several packets or part of one; the unfinished rest stays in pending_ for
  // the next write.
  while (pending_.size() >= 4) {
    uint32_t len = be32(pending_, 0);
    if (pending_.size() < 4 + size_t(len)) break;
    std::string packet = pending_.substr(4, len);
    std::string whole = pending_.substr(0, 4 + len);
    pending_.erase(0, 4 + len);
    // Packets shorter than type plus id are not parsed and always pass.
    Fault f = packet.size() >= 5 && uint8_t(packet[0]) != 1 ? rule_(parse(packet)) : Fault::Pass;
    if (f == Fault::Cut) {
      // Packets that passed earlier in this same write are sent first, so the server sees
      // everything up to the request that causes the cut.
      if (!forward.empty()) inner_->write(forward);
      cut_ = true;
      inner_->close();
      throw LinkError(LinkErrorKind::Other, "link cut");
    }
    if (f == Fault::Refuse) {
      std::string body;
      // The reply carries the request's own id, the code Failure, the message "Refused" and an
      // empty language tag, so the client takes it for the server's answer; the request itself
      // never reaches the server.
      body.push_back(char(101));  // status
      body.append(packet, 1, 4);  // the request's id
      put32(body, uint32_t(SftpStatus::Failure));
      const std::string msg = "Refused";
      put32(body, uint32_t(msg.size()));
      body += msg;
      put32(body, 0);  // language tag
      put32(injected_, uint32_t(body.size()));
      injected_ += body;
      continue;
    }
    // The length word is rebuilt because rerooting changes the packet's size.
    if (!root_.empty()) {
      packet = reroot(packet, root_);
      whole.clear();
      put32(whole, uint32_t(packet.size()));
      whole += packet;
    }
    forward += whole;
  }
  // All passing packets of this write go to the inner stream in one call.
  if (!forward.empty()) inner_->write(forward);
}

size_t FaultStream::read_some(char* buf, size_t n) {
  if (cut_) throw LinkError(LinkErrorKind::Other, "link cut");
  // Queued refusals come first and may be split over several reads when n is small.
  if (!injected_.empty()) {
    size_t k = std::min(n, injected_.size());
    std::memcpy(buf, injected_.data(), k);
    injected_.erase(0, k);
    return k;
  }
  return inner_->read_some(buf, n);
}

void FaultStream::close() noexcept { inner_->close(); }

std::unique_ptr<SftpClient> faulty_sftp(FaultRule rule, std::vector<std::string> args, std::string root) {
  PipeStream::Options o;
  o.args = std::move(args);
  // A null rule is replaced by one that passes everything.
  if (!rule) rule = [](const SftpRequest&) { return Fault::Pass; };
  return std::make_unique<SftpClient>(
      std::make_unique<FaultStream>(std::make_unique<PipeStream>(o), std::move(rule), std::move(root)));
}

FaultRule fault_at(uint8_t type, std::string suffix, int nth, Fault what, std::string extension, int count) {
  // The counter lives behind a shared_ptr, so every copy of the returned rule shares one count.
  auto seen = std::make_shared<int>(0);
  return [=](const SftpRequest& r) {
    if (r.type != type || r.extension != extension || r.paths.empty()) return Fault::Pass;
    const std::string& p = r.paths.back();
    if (p.size() < suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0)
      return Fault::Pass;
    // Only matching requests advance the count; with nth 1 and count 2, the second and third
    // matches get `what`.
    int k = (*seen)++;
    return k >= nth && k < nth + count ? what : Fault::Pass;
  };
}

}  // namespace klimora::controller::testing
