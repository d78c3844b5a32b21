// The console's connections: one thread accepts them and waits on every
// connection whose request line and headers are still coming; a request
// whose head is complete gets a worker thread, at most MAX_CONNECTIONS at
// once, and the requests beyond wait, already read, for the next free one.
// A crowd of clients that send their heads slowly costs memory, never a
// thread, so the page's own requests are still answered.
//
// It never gives a thread to a connection before its head is in, never holds
// a head longer than HEADER_LIMIT_S from its first byte, and never ends the
// process because a worker thread could not start or a request failed: the
// request is answered 503 and the connection closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/sockets.h"
#include "webui/http_wire.h"

namespace klimora::webui {

// Connections whose heads are awaited at once; past it the one waiting
// longest is closed.
inline constexpr size_t MAX_WAITING_HEADS = 4096;
// Requests read and waiting for a worker; past it one more is answered 503.
inline constexpr size_t MAX_QUEUED_REQUESTS = 1024;

// What a worker does with one request. It answers it and says whether the
// connection may carry the next one; when it leaves part of a body unread,
// it says so in `unread` and the connection is closed after a short drain.
struct Served {
  bool keep = false;
  bool unread = false;
};
using RequestServer = std::function<Served(HttpConnection&, const HttpRequest&)>;

class ConnectionLoop {
 public:
  // How a worker thread is started (a detached std::thread unless set; it
  // may throw, as a thread that cannot be made does).
  using ThreadStarter = std::function<void(std::function<void()>)>;

  ConnectionLoop(RequestServer serve, ThreadStarter start);
  ~ConnectionLoop();
  // Starts accepting on the listening socket, which the loop then owns.
  void start(common::SocketHandle listener);
  // Stops accepting, closes the waiting connections, then waits for the
  // workers at most `wait_s`; false when some still run (what they use must
  // then stay alive: the loop's own state does).
  bool stop(double wait_s);
  // Worker threads serving a request now.
  int workers() const;
  // Connections whose head is awaited now.
  size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::thread poller_;
};

}  // namespace klimora::webui
