// A relay in front of a local sftp-server that refuses chosen SFTP requests
// or cuts the link at them: the test stand-in for an older or failing server
// at every step of a file replacement. It can also put every absolute path
// under a local directory, so a test processor's "/user/Data/..." lives in a
// temporary directory. Test-only; never linked into a program.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/byte_stream.h"
#include "testing/pipe_stream.h"

namespace klimora::controller::testing {

// SFTP request types as they go over the wire.
inline constexpr uint8_t FXP_LSTAT = 7;
inline constexpr uint8_t FXP_SETSTAT = 9;
inline constexpr uint8_t FXP_REMOVE = 13;
inline constexpr uint8_t FXP_MKDIR = 14;
inline constexpr uint8_t FXP_STAT = 17;
inline constexpr uint8_t FXP_RENAME = 18;
inline constexpr uint8_t FXP_OPEN = 3;
inline constexpr uint8_t FXP_WRITE = 6;
inline constexpr uint8_t FXP_EXTENDED = 200;

struct SftpRequest {
  uint8_t type = 0;
  std::string extension;            // for FXP_EXTENDED
  std::vector<std::string> paths;   // the request's path arguments, in order
};

enum class Fault { Pass, Refuse, Cut };

// Decides for each request; called in the order the client sends them.
using FaultRule = std::function<Fault(const SftpRequest&)>;

class FaultStream : public ByteStream {
 public:
  FaultStream(std::unique_ptr<ByteStream> inner, FaultRule rule, std::string root = {})
      : inner_(std::move(inner)), rule_(std::move(rule)), root_(std::move(root)) {}
  void write(std::string_view bytes) override;
  size_t read_some(char* buf, size_t n) override;
  void close() noexcept override;

 private:
  std::unique_ptr<ByteStream> inner_;
  FaultRule rule_;
  std::string root_;
  std::string pending_;   // outgoing bytes not yet a whole packet
  std::string injected_;  // refusals to hand to the client before the server's replies
  bool cut_ = false;
};

// A client over a local sftp-server (with `args`) behind a FaultStream; no
// rule lets everything pass.
std::unique_ptr<SftpClient> faulty_sftp(FaultRule rule, std::vector<std::string> args = {}, std::string root = {});

// Matches `count` requests from the n-th (from 0) of `type` (and extension)
// whose last path ends with `suffix`; every other request passes.
FaultRule fault_at(uint8_t type, std::string suffix, int nth, Fault what, std::string extension = "", int count = 1);

}  // namespace klimora::controller::testing
