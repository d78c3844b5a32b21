#include "controller/sftp_client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include "common/heap.h"
#include "controller/link_error.h"

namespace klimora::controller {
namespace {

enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

constexpr uint32_t ATTR_SIZE = 0x1;
constexpr uint32_t ATTR_UIDGID = 0x2;
constexpr uint32_t ATTR_PERMISSIONS = 0x4;
constexpr uint32_t ATTR_ACMODTIME = 0x8;
constexpr uint32_t ATTR_EXTENDED = 0x80000000u;

constexpr uint32_t MAX_PACKET = 16u * 1024 * 1024;
constexpr std::string_view POSIX_RENAME = "posix-rename@openssh.com";
constexpr std::string_view LIMITS = "limits@openssh.com";
// A DATA reply's head: length, type, id and the data's length.
constexpr size_t DATA_HEAD = 13;
constexpr uint64_t PRESIZE_LIMIT = 256u * 1024 * 1024;

void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
void put_attrs(std::string& out, const SftpAttrs& a) {
  uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  put_u32(out, flags);
  if (a.size) put_u64(out, *a.size);
  if (a.uid && a.gid) {
    put_u32(out, *a.uid);
    put_u32(out, *a.gid);
  }
  if (a.permissions) put_u32(out, *a.permissions);
  if (a.atime && a.mtime) {
    put_u32(out, *a.atime);
    put_u32(out, *a.mtime);
  }
}

[[noreturn]] void bad_message(std::string_view what) {
  throw LinkError(LinkErrorKind::Other, "SFTP: malformed reply (" + std::string(what) + ")");
}

// Reads fields from a reply body; running past the end is a protocol failure.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  uint32_t u32() {
    need(4);
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
    pos_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    uint32_t n = u32();
    need(n);
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool done() const { return pos_ >= b_.size(); }
  SftpAttrs attrs() {
    SftpAttrs a;
    uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.size = u64();
    if (flags & ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
      uint32_t n = u32();
      for (uint32_t i = 0; i < n; ++i) {
        str();
        str();
      }
    }
    return a;
  }

 private:
  void need(size_t n) {
    if (b_.size() - pos_ < n) bad_message("truncated");
  }
  std::string_view b_;
  size_t pos_ = 0;
};

std::string status_text(SftpStatus s) {
  switch (s) {
    case SftpStatus::Ok: return "ok";
    case SftpStatus::Eof: return "end of file";
    case SftpStatus::NoSuchFile: return "no such file";
    case SftpStatus::PermissionDenied: return "permission denied";
    case SftpStatus::Failure: return "failure";
    case SftpStatus::BadMessage: return "bad message";
    case SftpStatus::NoConnection: return "no connection";
    case SftpStatus::ConnectionLost: return "connection lost";
    case SftpStatus::OpUnsupported: return "operation unsupported";
  }
  return "status " + std::to_string(static_cast<uint32_t>(s));
}

// The status reply as an exception ("open /user/x: no such file (No such file)").
SftpError status_error(std::string_view body, std::string_view what) {
  Reader r(body);
  auto code = static_cast<SftpStatus>(r.u32());
  std::string msg;
  if (!r.done()) msg = std::string(r.str());
  std::string text = std::string(what) + ": " + status_text(code);
  if (!msg.empty() && msg != status_text(code)) text += " (" + msg + ")";
  return SftpError(code, text);
}

std::string handle_payload(std::string_view handle) {
  std::string p;
  put_str(p, handle);
  return p;
}

}  // namespace

SftpClient::SftpClient(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  std::string init;
  put_u32(init, 5);
  init.push_back(static_cast<char>(FXP_INIT));
  put_u32(init, 3);
  try {
    stream_->write(init);
  } catch (...) {
    broken_ = true;
    throw;
  }
  // The version reply has no request id: read it by hand.
  Reply r = receive();
  if (r.type != FXP_VERSION) {
    close_session();
    throw LinkError(LinkErrorKind::Other, "SFTP: the server did not answer the version handshake");
  }
  version_ = r.id;  // receive() reads the first word after the type as the id
  Reader rd(r.body);
  while (!rd.done()) {
    std::string name(rd.str());
    std::string data(rd.str());
    extensions_.emplace(std::move(name), std::move(data));
  }
  // The server's largest read is asked now and its answer taken at the first
  // whole-file read, so knowing it costs no round trip of its own.
  if (extensions_.count(std::string(LIMITS))) {
    std::string p;
    put_str(p, LIMITS);
    limits_request_ = send_request(FXP_EXTENDED, p);
  }
}

uint32_t SftpClient::read_chunk() {
  if (limits_request_) {
    Reply r = wait_for(*limits_request_);
    limits_request_.reset();
    if (r.type == FXP_EXTENDED_REPLY) {
      Reader rd(r.body);
      rd.u64();  // largest packet
      uint64_t max_read = rd.u64();
      if (max_read >= SFTP_CHUNK) read_chunk_ = static_cast<uint32_t>(std::min<uint64_t>(max_read, SFTP_MAX_READ));
    }
    // A refusal leaves the size every server takes.
  }
  return read_chunk_;
}

SftpClient::~SftpClient() { close_session(); }

bool SftpClient::has_posix_rename() const noexcept {
  auto it = extensions_.find(std::string(POSIX_RENAME));
  return it != extensions_.end() && it->second == "1";
}

void SftpClient::close_session() noexcept {
  if (stream_) stream_->close();
  broken_ = true;
}

void SftpClient::check_usable() {
  if (broken_) throw LinkError(LinkErrorKind::Other, "SFTP: the file channel is closed");
}

uint32_t SftpClient::send_request(uint8_t type, std::string_view payload) {
  check_usable();
  uint32_t id = next_id_++;
  std::string pkt;
  pkt.reserve(payload.size() + 9);
  put_u32(pkt, static_cast<uint32_t>(payload.size() + 5));
  pkt.push_back(static_cast<char>(type));
  put_u32(pkt, id);
  pkt.append(payload);
  try {
    stream_->write(pkt);
  } catch (...) {
    close_session();
    throw;
  }
  return id;
}

void SftpClient::fill(size_t n) {
  while (in_end_ - in_begin_ < n) {
    // An empty buffer is filled from its start: the same few pages serve
    // every read, however large the buffer may be.
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (in_cap_ - in_begin_ < n || in_end_ == in_cap_) {
      // Unread bytes move to the front; the buffer grows when they cannot fit.
      size_t keep = in_end_ - in_begin_;
      size_t cap = std::max({in_cap_, n, in_want_});
      if (cap != in_cap_) {
        std::unique_ptr<char[]> bigger(new char[cap]);  // not cleared: only what is read in is ever looked at
        if (keep) std::memcpy(bigger.get(), in_.get() + in_begin_, keep);
        in_ = std::move(bigger);
        in_cap_ = cap;
      } else if (keep && in_begin_) {
        std::memmove(in_.get(), in_.get() + in_begin_, keep);
      }
      in_begin_ = 0;
      in_end_ = keep;
    }
    in_end_ += stream_->read_some(in_.get() + in_end_, std::min(in_cap_ - in_end_, in_want_));
  }
}

void SftpClient::take(char* dst, size_t n) {
  size_t buffered = std::min(n, in_end_ - in_begin_);
  if (buffered) std::memcpy(dst, in_.get() + in_begin_, buffered);
  in_begin_ += buffered;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  for (size_t pos = buffered; pos < n;) pos += stream_->read_some(dst + pos, n - pos);
}

void SftpClient::take_appended(std::string& out, size_t n) {
  while (n) {
    fill(1);
    const size_t k = std::min(n, in_end_ - in_begin_);
    out.append(in_.get() + in_begin_, k);
    in_begin_ += k;
    n -= k;
  }
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

void SftpClient::skip(size_t n) {
  while (n) {
    fill(1);
    size_t k = std::min(n, in_end_ - in_begin_);
    in_begin_ += k;
    n -= k;
  }
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

uint32_t SftpClient::peek_u32(size_t at) const {
  return Reader(std::string_view(in_.get() + in_begin_ + at, 4)).u32();
}

SftpClient::Reply SftpClient::receive() {
  check_usable();
  try {
    fill(4);
    uint32_t len = peek_u32(0);
    if (len < 5 || len > MAX_PACKET) bad_message("length " + std::to_string(len));
    fill(9);
    Reply r;
    r.type = static_cast<uint8_t>(in_[in_begin_ + 4]);
    r.id = peek_u32(5);
    in_begin_ += 9;
    r.body.resize(len - 5);
    take(r.body.data(), r.body.size());
    return r;
  } catch (...) {
    close_session();
    throw;
  }
}

SftpClient::Reply SftpClient::wait_for(uint32_t id) {
  auto it = stash_.find(id);
  if (it != stash_.end()) {
    Reply r = std::move(it->second);
    stash_.erase(it);
    return r;
  }
  for (;;) {
    Reply r = receive();
    if (r.id == id) return r;
    stash_.emplace(r.id, std::move(r));
  }
}

void SftpClient::fail_unexpected(const Reply& r, std::string_view what) {
  if (r.type == FXP_STATUS) throw status_error(r.body, what);
  close_session();
  throw LinkError(LinkErrorKind::Other,
                  "SFTP: unexpected reply type " + std::to_string(r.type) + " to " + std::string(what));
}

void SftpClient::expect_status_ok(const Reply& r, std::string_view what) {
  if (r.type != FXP_STATUS) fail_unexpected(r, what);
  Reader rd(r.body);
  if (rd.u32() != 0) throw status_error(r.body, what);
}

std::string SftpClient::expect_handle(const Reply& r, std::string_view what) {
  if (r.type != FXP_HANDLE) fail_unexpected(r, what);
  Reader rd(r.body);
  return std::string(rd.str());
}

SftpAttrs SftpClient::expect_attrs(const Reply& r, std::string_view what) {
  if (r.type != FXP_ATTRS) fail_unexpected(r, what);
  Reader rd(r.body);
  return rd.attrs();
}

std::string SftpClient::open(std::string_view path, uint32_t flags, const SftpAttrs& attrs) {
  std::string p;
  put_str(p, path);
  put_u32(p, flags);
  put_attrs(p, attrs);
  return expect_handle(wait_for(send_request(FXP_OPEN, p)), "open " + std::string(path));
}

void SftpClient::close(std::string_view handle) {
  expect_status_ok(wait_for(send_request(FXP_CLOSE, handle_payload(handle))), "close");
}

std::optional<std::string> SftpClient::read(std::string_view handle, uint64_t offset, uint32_t len) {
  std::string p;
  put_str(p, handle);
  put_u64(p, offset);
  put_u32(p, len);
  Reply r = wait_for(send_request(FXP_READ, p));
  if (r.type == FXP_DATA) {
    Reader rd(r.body);
    return std::string(rd.str());
  }
  if (r.type == FXP_STATUS && Reader(r.body).u32() == static_cast<uint32_t>(SftpStatus::Eof)) {
    return std::nullopt;
  }
  fail_unexpected(r, "read");
}

void SftpClient::write(std::string_view handle, uint64_t offset, std::string_view data) {
  std::string p;
  put_str(p, handle);
  put_u64(p, offset);
  put_str(p, data);
  expect_status_ok(wait_for(send_request(FXP_WRITE, p)), "write");
}

SftpAttrs SftpClient::stat(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_attrs(wait_for(send_request(FXP_STAT, p)), "stat " + std::string(path));
}

SftpAttrs SftpClient::lstat(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_attrs(wait_for(send_request(FXP_LSTAT, p)), "lstat " + std::string(path));
}

SftpAttrs SftpClient::fstat(std::string_view handle) {
  return expect_attrs(wait_for(send_request(FXP_FSTAT, handle_payload(handle))), "fstat");
}

void SftpClient::setstat(std::string_view path, const SftpAttrs& attrs) {
  std::string p;
  put_str(p, path);
  put_attrs(p, attrs);
  expect_status_ok(wait_for(send_request(FXP_SETSTAT, p)), "setstat " + std::string(path));
}

void SftpClient::fsetstat(std::string_view handle, const SftpAttrs& attrs) {
  std::string p;
  put_str(p, handle);
  put_attrs(p, attrs);
  expect_status_ok(wait_for(send_request(FXP_FSETSTAT, p)), "fsetstat");
}

std::string SftpClient::opendir(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_handle(wait_for(send_request(FXP_OPENDIR, p)), "opendir " + std::string(path));
}

std::optional<std::vector<SftpDirEntry>> SftpClient::readdir(std::string_view handle) {
  Reply r = wait_for(send_request(FXP_READDIR, handle_payload(handle)));
  if (r.type == FXP_STATUS && Reader(r.body).u32() == static_cast<uint32_t>(SftpStatus::Eof)) {
    return std::nullopt;
  }
  if (r.type != FXP_NAME) fail_unexpected(r, "readdir");
  Reader rd(r.body);
  uint32_t n = rd.u32();
  std::vector<SftpDirEntry> out;
  out.reserve(std::min<uint32_t>(n, 4096));
  for (uint32_t i = 0; i < n; ++i) {
    SftpDirEntry e;
    e.name = std::string(rd.str());
    e.longname = std::string(rd.str());
    e.attrs = rd.attrs();
    out.push_back(std::move(e));
  }
  return out;
}

// Runs `use` on an open handle and closes it; a refusal inside still closes
// the handle (a failure of that close is then ignored) and is passed on.
template <class F>
static void with_handle(SftpClient& c, const std::string& h, F&& use) {
  try {
    use();
  } catch (const SftpError&) {
    try {
      c.close(h);
    } catch (...) {
    }
    throw;
  }
  c.close(h);
}

std::vector<SftpDirEntry> SftpClient::list_dir(std::string_view path) {
  std::string h = opendir(path);
  std::vector<SftpDirEntry> all;
  with_handle(*this, h, [&] {
    while (auto batch = readdir(h)) {
      for (auto& e : *batch) all.push_back(std::move(e));
    }
  });
  return all;
}

void SftpClient::mkdir(std::string_view path, const SftpAttrs& attrs) {
  std::string p;
  put_str(p, path);
  put_attrs(p, attrs);
  expect_status_ok(wait_for(send_request(FXP_MKDIR, p)), "mkdir " + std::string(path));
}

void SftpClient::rmdir(std::string_view path) {
  std::string p;
  put_str(p, path);
  expect_status_ok(wait_for(send_request(FXP_RMDIR, p)), "rmdir " + std::string(path));
}

void SftpClient::remove(std::string_view path) {
  std::string p;
  put_str(p, path);
  expect_status_ok(wait_for(send_request(FXP_REMOVE, p)), "remove " + std::string(path));
}

void SftpClient::rename(std::string_view from, std::string_view to) {
  std::string p;
  put_str(p, from);
  put_str(p, to);
  expect_status_ok(wait_for(send_request(FXP_RENAME, p)),
                   "rename " + std::string(from) + " -> " + std::string(to));
}

void SftpClient::posix_rename(std::string_view from, std::string_view to) {
  std::string what = "posix-rename " + std::string(from) + " -> " + std::string(to);
  if (!has_posix_rename()) {
    throw SftpError(SftpStatus::OpUnsupported, what + ": the server does not offer " + std::string(POSIX_RENAME));
  }
  std::string p;
  put_str(p, POSIX_RENAME);
  put_str(p, from);
  put_str(p, to);
  expect_status_ok(wait_for(send_request(FXP_EXTENDED, p)), what);
}

std::string SftpClient::read_handle_all(std::string_view handle) {
  struct Req {
    uint64_t offset;
    uint32_t len;
  };
  const uint32_t chunk = read_chunk();
  const size_t max_in_flight = std::max<size_t>(SFTP_IN_FLIGHT, SFTP_READ_AHEAD / chunk);
  std::string out;
  std::unordered_map<uint32_t, Req> pending;
  std::deque<Req> gaps;  // the rest of chunks the server answered short
  uint64_t next = 0;
  std::optional<uint64_t> eof_at;
  std::optional<SftpError> failure;
  // The size fstat gave (none: unknown): reads stop one request past it
  // unless the data goes on.
  constexpr uint64_t NO_SIZE = UINT64_MAX;
  uint64_t sized = NO_SIZE;

  auto issue = [&](Req q) {
    std::string p;
    p.reserve(handle.size() + 16);
    put_str(p, handle);
    put_u64(p, q.offset);
    put_u32(p, q.len);
    pending.emplace(send_request(FXP_READ, p), q);
  };
  auto note_eof = [&](uint64_t at) { eof_at = eof_at ? std::min(*eof_at, at) : at; };

  // The size goes out with the first reads; until it is known only a few
  // are in flight, so a small file costs no flood of end-of-file answers.
  const uint32_t stat_id = send_request(FXP_FSTAT, handle_payload(handle));
  bool stat_pending = true;
  const size_t before_size = 4;
  const auto saved_want = in_want_;
  // Large stream reads also open the SSH channel's window that far (2 MiB
  // with the largest reads, as OpenSSH's own client keeps).
  in_want_ = std::max<size_t>(in_want_, std::min<size_t>(SFTP_READ_AHEAD, size_t{chunk} * 8));

  try {
    for (;;) {
      const size_t limit = stat_pending ? before_size : max_in_flight;
      while (!failure && pending.size() < limit) {
        if (!gaps.empty()) {
          Req q = gaps.front();
          gaps.pop_front();
          if (!eof_at || q.offset < *eof_at) issue(q);
          continue;
        }
        if (eof_at) break;
        // Past the known size one probe suffices: it meets the end of file.
        if (next > sized) break;
        issue({next, chunk});
        next += chunk;
      }
      if (pending.empty() && !stat_pending) break;

      fill(9);
      uint32_t len = peek_u32(0);
      if (len < 5 || len > MAX_PACKET) bad_message("length " + std::to_string(len));
      const auto type = static_cast<uint8_t>(in_[in_begin_ + 4]);
      const uint32_t id = peek_u32(5);
      if (stat_pending && id == stat_id) {
        Reply r = receive();
        stat_pending = false;
        if (r.type == FXP_ATTRS) {
          SftpAttrs a = Reader(r.body).attrs();
          if (a.size && *a.size < NO_SIZE) {
            sized = *a.size;
            // Room for the whole file at once, none of it touched: the data
            // is appended as it arrives. A size beyond any document is not
            // taken on trust: such a result grows only with the data.
            if (*a.size <= PRESIZE_LIMIT && out.capacity() < *a.size) {
              out.reserve(*a.size);
              common::populate_for_writing(out.data(), *a.size);
            }
          }
        }
        // A refused fstat leaves the reads going until the end of file.
        continue;
      }
      auto it = pending.find(id);
      if (it == pending.end()) {
        if (deferred_.count(id)) {
          Reply r = receive();
          stash_.emplace(id, std::move(r));
          continue;
        }
        fail_unexpected(receive(), "read");
      }
      Req q = it->second;
      if (type == FXP_DATA && len >= DATA_HEAD - 4) {
        fill(DATA_HEAD);
        const uint32_t n = peek_u32(9);
        if (n > len - (DATA_HEAD - 4)) bad_message("data longer than its packet");
        if (n > q.len) bad_message("more data than asked for");
        pending.erase(it);
        in_begin_ += DATA_HEAD;
        if (n == 0) {
          skip(len - (DATA_HEAD - 4));
          note_eof(q.offset);
          continue;
        }
        // Data past the size fstat gave: the file grew, read on to its end.
        if (sized != NO_SIZE && q.offset + n > sized) sized = NO_SIZE;
        // In order the data is appended, never written twice; data after a
        // short answer's gap leaves zeros there until the gap's own data comes.
        if (out.size() < q.offset) out.resize(q.offset);
        const size_t inside = static_cast<size_t>(std::min<uint64_t>(n, out.size() - q.offset));
        take(out.data() + q.offset, inside);
        take_appended(out, n - inside);
        skip(len - (DATA_HEAD - 4) - n);
        if (n < q.len) gaps.push_back({q.offset + n, static_cast<uint32_t>(q.len - n)});
        continue;
      }
      Reply r = receive();
      pending.erase(it);
      if (r.type == FXP_STATUS && Reader(r.body).u32() == static_cast<uint32_t>(SftpStatus::Eof)) {
        note_eof(q.offset);
      } else if (r.type == FXP_STATUS) {
        if (!failure) failure = status_error(r.body, "read");
      } else {
        fail_unexpected(r, "read");
      }
    }
  } catch (...) {
    close_session();
    throw;
  }
  in_want_ = saved_want;
  if (in_cap_ > in_want_ && in_begin_ == in_end_) {
    in_.reset();
    in_cap_ = in_begin_ = in_end_ = 0;
  }
  if (failure) throw *failure;
  out.resize(eof_at.value_or(out.size()));
  return out;
}

std::string SftpClient::read_file(std::string_view path) {
  std::string h = open(path, SFTP_READ);
  std::string data;
  with_handle(*this, h, [&] { data = read_handle_all(h); });
  return data;
}

void SftpClient::read_files(const std::vector<std::string>& paths,
                            const std::function<void(size_t, std::string&&)>& deliver) {
  std::vector<uint32_t> opens;
  opens.reserve(paths.size());
  for (const auto& path : paths) {
    std::string p;
    put_str(p, path);
    put_u32(p, SFTP_READ);
    put_attrs(p, {});
    opens.push_back(send_request(FXP_OPEN, p));
  }
  // Every open is answered before the first read, so that a whole-file read
  // meets no answer to an open; the handles go with the answers.
  std::vector<std::optional<std::string>> handles(paths.size());
  std::optional<SftpError> refused;
  size_t refused_at = paths.size();
  for (size_t i = 0; i < paths.size(); ++i) {
    Reply r = wait_for(opens[i]);
    try {
      handles[i] = expect_handle(r, "open " + paths[i]);
    } catch (const SftpError& e) {
      if (!refused) {
        refused = e;
        refused_at = i;
      }
    }
  }
  std::vector<uint32_t> closes;
  auto close_later = [&](const std::string& h) {
    const uint32_t id = send_request(FXP_CLOSE, handle_payload(h));
    deferred_.insert(id);
    closes.push_back(id);
  };
  // The closes sent and not yet answered; the first refusal among them is
  // raised unless `quiet` (a failure is on its way already).
  auto collect_closes = [&](bool quiet) {
    std::optional<SftpError> failed;
    for (uint32_t id : closes) {
      Reply r = wait_for(id);
      deferred_.erase(id);
      try {
        expect_status_ok(r, "close");
      } catch (const SftpError& e) {
        if (!failed) failed = e;
      }
    }
    closes.clear();
    if (failed && !quiet) throw *failed;
  };
  size_t i = 0;
  try {
    for (; i < refused_at; ++i) {
      std::string data;
      try {
        data = read_handle_all(*handles[i]);
      } catch (const SftpError& e) {
        refused = e;
        refused_at = i;
        break;
      }
      close_later(*handles[i]);
      handles[i].reset();
      deliver(i, std::move(data));
    }
  } catch (...) {
    deferred_.clear();
    close_session();
    throw;
  }
  // What a refusal left open is closed; failures of those closes are not
  // what the caller needs to hear.
  for (size_t k = i; k < paths.size(); ++k)
    if (handles[k]) close_later(*handles[k]);
  if (refused) {
    collect_closes(true);
    throw *refused;
  }
  collect_closes(false);
}

void SftpClient::write_file(std::string_view path, std::string_view data, const std::vector<AttrStep>& steps) {
  std::string h = open(path, SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC);
  // What each request in flight is: a write, a step (its index) or the close.
  constexpr int WRITE = -1, CLOSE = -2;
  std::unordered_map<uint32_t, int> pending;
  std::optional<SftpError> failure;
  size_t pos = 0;
  size_t writes_in_flight = 0;
  bool closing = false;
  const std::string where = "write " + std::string(path);
  for (;;) {
    while (!failure && writes_in_flight < SFTP_IN_FLIGHT && pos < data.size()) {
      size_t n = std::min<size_t>(SFTP_CHUNK, data.size() - pos);
      std::string p;
      p.reserve(n + h.size() + 20);
      put_str(p, h);
      put_u64(p, pos);
      put_str(p, data.substr(pos, n));
      pending.emplace(send_request(FXP_WRITE, p), WRITE);
      ++writes_in_flight;
      pos += n;
    }
    if (!closing && (failure || pos >= data.size())) {
      // The server runs requests in order: the steps and the close follow the data.
      if (!failure) {
        for (size_t i = 0; i < steps.size(); ++i) {
          std::string p;
          put_str(p, h);
          put_attrs(p, steps[i].attrs);
          pending.emplace(send_request(FXP_FSETSTAT, p), static_cast<int>(i));
        }
      }
      pending.emplace(send_request(FXP_CLOSE, handle_payload(h)), CLOSE);
      closing = true;
    }
    if (pending.empty()) break;
    Reply r = receive();
    auto it = pending.find(r.id);
    if (it == pending.end() || r.type != FXP_STATUS) fail_unexpected(r, where);
    int what = it->second;
    pending.erase(it);
    if (what == WRITE) --writes_in_flight;
    if (Reader(r.body).u32() == 0 || failure) continue;
    if (what == WRITE) {
      failure = status_error(r.body, where);
    } else if (what == CLOSE) {
      // A failed close can mean the data never reached the disk.
      failure = status_error(r.body, "close " + std::string(path));
    } else if (steps[static_cast<size_t>(what)].required) {
      failure = status_error(r.body, "fsetstat " + std::string(path));
    }
  }
  if (failure) throw *failure;
}

}  // namespace klimora::controller
