// A small SFTP version 3 client over any ByteStream, with the OpenSSH
// posix-rename extension and pipelined whole-file reads and writes.
//
// Every server refusal raises SftpError with the server's status code; a
// broken stream raises LinkError and leaves the client unusable. It never
// retries an operation on its own and never hides a failed status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "controller/byte_stream.h"

namespace klimora::controller {

// SFTP status codes (draft-ietf-secsh-filexfer-02).
enum class SftpStatus : uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};

class SftpError : public std::runtime_error {
 public:
  SftpError(SftpStatus status, const std::string& what) : std::runtime_error(what), status_(status) {}
  SftpStatus status() const noexcept { return status_; }

 private:
  SftpStatus status_;
};

// File attributes; absent members are neither sent nor were received.
struct SftpAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;  // full st_mode as the server reports it
  std::optional<uint32_t> atime, mtime;  // whole seconds

  bool is_dir() const noexcept { return permissions && (*permissions & 0170000) == 0040000; }
  bool is_regular() const noexcept { return permissions && (*permissions & 0170000) == 0100000; }
};

struct SftpDirEntry {
  std::string name;
  std::string longname;
  SftpAttrs attrs;
};

// Open flags (SSH_FXF_*).
inline constexpr uint32_t SFTP_READ = 0x01;
inline constexpr uint32_t SFTP_WRITE = 0x02;
inline constexpr uint32_t SFTP_APPEND = 0x04;
inline constexpr uint32_t SFTP_CREAT = 0x08;
inline constexpr uint32_t SFTP_TRUNC = 0x10;
inline constexpr uint32_t SFTP_EXCL = 0x20;

inline constexpr uint32_t SFTP_CHUNK = 32 * 1024;
inline constexpr unsigned SFTP_IN_FLIGHT = 32;
// Whole-file reads keep up to this many bytes asked for and unanswered, in
// requests of the server's largest read (limits@openssh.com) or SFTP_CHUNK.
inline constexpr uint32_t SFTP_READ_AHEAD = 4u * 1024 * 1024;
inline constexpr uint32_t SFTP_MAX_READ = 256u * 1024;

class SftpClient {
 public:
  // Runs the version handshake; raises LinkError when the peer does not
  // answer as an SFTP server.
  explicit SftpClient(std::unique_ptr<ByteStream> stream);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  uint32_t server_version() const noexcept { return version_; }
  // Extensions named in the server's version reply, with their data.
  const std::map<std::string, std::string>& extensions() const noexcept { return extensions_; }
  bool has_posix_rename() const noexcept;

  // Handles are opaque server strings.
  std::string open(std::string_view path, uint32_t flags, const SftpAttrs& attrs = {});
  void close(std::string_view handle);
  // Up to len bytes at offset; nothing at end of file.
  std::optional<std::string> read(std::string_view handle, uint64_t offset, uint32_t len);
  void write(std::string_view handle, uint64_t offset, std::string_view data);

  SftpAttrs stat(std::string_view path);
  SftpAttrs lstat(std::string_view path);
  SftpAttrs fstat(std::string_view handle);
  void setstat(std::string_view path, const SftpAttrs& attrs);
  void fsetstat(std::string_view handle, const SftpAttrs& attrs);

  std::string opendir(std::string_view path);
  // One batch of entries; nothing once the listing is done.
  std::optional<std::vector<SftpDirEntry>> readdir(std::string_view handle);
  // The whole listing ("." and ".." included when the server sends them).
  std::vector<SftpDirEntry> list_dir(std::string_view path);

  void mkdir(std::string_view path, const SftpAttrs& attrs = {});
  void rmdir(std::string_view path);
  void remove(std::string_view path);
  // Plain SFTP rename: a version 3 server refuses it over an existing file.
  void rename(std::string_view from, std::string_view to);
  // posix-rename@openssh.com: replaces the target atomically. Raises
  // SftpError(OpUnsupported) when the server did not offer it.
  void posix_rename(std::string_view from, std::string_view to);

  // Whole-file helpers with several requests in flight. The result gets room
  // for the file's size (fstat) and the data is appended to it as it arrives,
  // so each byte of it is written once; reading goes on to the end of file
  // whatever the size said.
  std::string read_handle_all(std::string_view handle);
  std::string read_file(std::string_view path);
  // Several whole files, as read_file reads each, with fewer round trips: the
  // opens go out together and each close is answered while the next file is
  // read. `deliver(i, bytes)` receives file i, in order, as soon as it is
  // complete. A refusal for file i (open or read) raises its SftpError once
  // files 0..i-1 were delivered, after every handle opened was closed; an
  // exception from `deliver` ends the session and is passed on.
  void read_files(const std::vector<std::string>& paths,
                  const std::function<void(size_t, std::string&&)>& deliver);
  // The size of one read request in whole-file reads.
  uint32_t read_chunk();

  // Attributes given to a file on its handle after its data, before it is
  // closed; a step that is not `required` may fail without failing the write.
  struct AttrStep {
    SftpAttrs attrs;
    bool required = true;
  };
  // Opens with CREAT|TRUNC|WRITE (owner and mode of an existing file stay),
  // writes, applies the steps in order and closes, all in flight together:
  // the whole file costs the open and about one round trip more.
  void write_file(std::string_view path, std::string_view data, const std::vector<AttrStep>& steps = {});

  // Ends the session; later calls raise LinkError. Never fails.
  void close_session() noexcept;

 private:
  struct Reply {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string body;  // after the id
  };
  uint32_t send_request(uint8_t type, std::string_view payload_after_id);
  Reply receive();
  // Makes at least n unread bytes wait in the input buffer.
  void fill(size_t n);
  // Takes n bytes from the input: first those buffered, then straight from the stream.
  void take(char* dst, size_t n);
  // Appends the next n bytes of the input to out, through the input buffer.
  void take_appended(std::string& out, size_t n);
  void skip(size_t n);
  uint32_t peek_u32(size_t at) const;
  Reply wait_for(uint32_t id);
  void expect_status_ok(const Reply& r, std::string_view what);
  std::string expect_handle(const Reply& r, std::string_view what);
  SftpAttrs expect_attrs(const Reply& r, std::string_view what);
  [[noreturn]] void fail_unexpected(const Reply& r, std::string_view what);
  void check_usable();

  std::unique_ptr<ByteStream> stream_;
  bool broken_ = false;
  uint32_t version_ = 0;
  uint32_t next_id_ = 1;
  std::map<std::string, std::string> extensions_;
  // Input read but not yet taken: in_[in_begin_, in_end_).
  std::unique_ptr<char[]> in_;
  size_t in_cap_ = 0, in_begin_ = 0, in_end_ = 0;
  size_t in_want_ = 64 * 1024;  // how much one stream read may bring in
  std::optional<uint32_t> limits_request_;  // the limits@openssh.com request, answer not yet taken
  uint32_t read_chunk_ = SFTP_CHUNK;
  std::map<uint32_t, Reply> stash_;  // replies that arrived for another request
  // Requests whose replies may arrive during a whole-file read (closes sent
  // without waiting): they are put in stash_ for wait_for.
  std::unordered_set<uint32_t> deferred_;
};

}  // namespace klimora::controller
