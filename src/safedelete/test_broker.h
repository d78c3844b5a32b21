// A broker for tests: listens on a Unix socket in a temporary directory,
// records each request line and answers from a script of replies. Tests
// only; it never listens on a network.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klimora::safedelete {

class TestBroker {
 public:
  // A reply line (without its line feed); SILENT keeps the connection open
  // without answering until the client gives up; HANG_UP closes it.
  static constexpr const char* SILENT = "<silent>";
  static constexpr const char* HANG_UP = "<hang-up>";

  explicit TestBroker(std::string socket_path) : path_(std::move(socket_path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestBroker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }

  void reply(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(line);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch = 0;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string answer = "{}";
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(line);
        if (!replies_.empty()) {
          answer = replies_.front();
          replies_.pop_front();
        }
      }
      if (answer == SILENT) {
        // Wait until the client closes its end.
        while (::read(c, &ch, 1) > 0) {
        }
      } else if (answer != HANG_UP) {
        answer += "\n";
        [[maybe_unused]] ssize_t n = ::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
};

}  // namespace klimora::safedelete
