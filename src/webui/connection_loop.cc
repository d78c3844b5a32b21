#include "webui/connection_loop.h"

#include <algorithm>
#include <chrono>

#include "common/run_log.h"
#include "webui/server.h"

namespace klimora::webui {

namespace {

using Clock = std::chrono::steady_clock;

// After an answer that left a body unread, or a refusal made before a
// worker took the request: what the client still sends is read and dropped
// for a short while, so that closing does not reset the connection before
// the client has read the answer.
constexpr int LINGER_S = 2;
constexpr size_t LINGER_MAX_BYTES = 2 * MAX_BODY;

// A connection the accepting thread waits on.
struct Waiting {
  common::SocketHandle sock = 0;
  std::string buffered;
  Clock::time_point deadline;
  size_t served = 0;        // requests answered on it so far
  bool draining = false;    // answered and closing: what comes is dropped
  size_t drained = 0;
};

// A request whose head is in, waiting for a worker.
struct Ready {
  HttpConnection conn;
  HttpRequest req;
  size_t served = 0;
};

int remaining_ms(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) + 1 : 0;
}

}  // namespace

struct ConnectionLoop::State : std::enable_shared_from_this<ConnectionLoop::State> {
  RequestServer serve;
  ThreadStarter start;
  common::SocketHandle listener = 0;
  common::SocketHandle wake = 0;

  mutable std::mutex m;
  std::condition_variable done;  // a worker ended
  bool stopping = false;
  bool poller_gone = false;
  int running = 0;
  std::vector<Waiting> inbox;  // handed back by workers
  std::deque<Ready> queue;
  std::atomic<size_t> waiting{0};

  // Hands a connection back to the accepting thread (closed instead when
  // the loop stops).
  void hand_back(Waiting w) {
    {
      std::lock_guard<std::mutex> g(m);
      if (!poller_gone) {
        inbox.push_back(std::move(w));
        w.sock = 0;
      }
    }
    if (w.sock) common::close_socket(w.sock);
    else common::wake_socket(wake);
  }

  static Waiting drain(common::SocketHandle s) {
    common::end_sending(s);
    Waiting w;
    w.sock = s;
    w.draining = true;
    w.deadline = Clock::now() + std::chrono::seconds(LINGER_S);
    return w;
  }

  // Serves one request and the next ones the connection already carries;
  // then the connection goes back to wait, or is closed.
  void serve_on(Ready r) {
    for (;;) {
      Served out;
      try {
        out = serve(r.conn, r.req);
      } catch (const std::exception& e) {
        common::log_internal_error(common::type_name_of(e), e.what(), "  while serving a connection");
      } catch (...) {
        common::log_internal_error("Error", "unknown failure", "  while serving a connection");
      }
      ++r.served;
      bool stop_now;
      {
        std::lock_guard<std::mutex> g(m);
        stop_now = stopping;
      }
      if (out.unread) {
        hand_back(drain(r.conn.sock));
        return;
      }
      if (!out.keep || stop_now || r.served >= KEEP_ALIVE_MAX) {
        common::close_socket(r.conn.sock);
        return;
      }
      auto end = head_end(r.conn.buffered);
      if (!end) break;
      auto req = parse_head(std::string_view(r.conn.buffered).substr(0, *end - 2));
      if (!req) break;
      r.conn.buffered.erase(0, *end);
      r.req = std::move(*req);
    }
    // The next request has not (all) come: the accepting thread waits for it.
    Waiting w;
    w.sock = r.conn.sock;
    w.buffered = std::move(r.conn.buffered);
    w.served = r.served;
    w.deadline = Clock::now() + std::chrono::seconds(w.buffered.empty() ? KEEP_ALIVE_S : HEADER_LIMIT_S);
    hand_back(std::move(w));
  }

  // A worker's life: its first request, then the ones queued meanwhile.
  void work(Ready first) {
    std::optional<Ready> next(std::move(first));
    while (next) {
      serve_on(std::move(*next));
      next.reset();
      std::lock_guard<std::mutex> g(m);
      if (!queue.empty()) {
        next.emplace(std::move(queue.front()));
        queue.pop_front();
      } else {
        --running;
        done.notify_all();
      }
    }
  }

  // A request whose head is in: a worker takes it, or it waits for one.
  // Returns the connection to drain when it is refused.
  std::optional<Waiting> dispatch(Ready r) {
    {
      std::unique_lock<std::mutex> g(m);
      if (running >= MAX_CONNECTIONS) {
        if (queue.size() < MAX_QUEUED_REQUESTS) {
          queue.push_back(std::move(r));
          return std::nullopt;
        }
        g.unlock();
        return refuse(r.conn.sock);
      }
      ++running;
    }
    auto shared = std::make_shared<Ready>(std::move(r));
    try {
      auto job = [self = shared_from_this(), shared] { self->work(std::move(*shared)); };
      if (start)
        start(job);
      else
        std::thread(job).detach();
      return std::nullopt;
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(m);
        --running;
        done.notify_all();
      }
      return refuse(shared->conn.sock);
    }
  }

  static Waiting refuse(common::SocketHandle s) {
    const std::string busy = bare_answer(503);
    (void)common::socket_send(s, busy.data(), busy.size());
    return drain(s);
  }

  // The accepting thread.
  void poll_loop() {
    std::vector<Waiting> conns;
    std::vector<common::SocketWait> w;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (stopping) break;
        for (auto& c : inbox) conns.push_back(std::move(c));
        inbox.clear();
      }
      auto now = Clock::now();
      w.assign(2 + conns.size(), common::SocketWait{});
      w[0].s = wake;
      w[1].s = listener;
      int ms = 1000;
      for (size_t i = 0; i < conns.size(); ++i) {
        w[2 + i].s = conns[i].sock;
        ms = std::min(ms, remaining_ms(conns[i].deadline, now));
      }
      waiting = conns.size();
      if (common::wait_sockets_readable(w, ms) < 0) w.assign(w.size(), common::SocketWait{});
      if (w[0].ready) common::drain_wake_socket(wake);
      now = Clock::now();
      std::vector<Waiting> kept;
      kept.reserve(conns.size() + 64);
      for (size_t i = 0; i < conns.size(); ++i) {
        Waiting& c = conns[i];
        if (!w[2 + i].ready) {
          if (now >= c.deadline) common::close_socket(c.sock);
          else kept.push_back(std::move(c));
          continue;
        }
        char buf[4096];
        const long n = common::socket_receive(c.sock, buf, sizeof buf);
        if (n <= 0) {
          common::close_socket(c.sock);
          continue;
        }
        if (c.draining) {
          c.drained += static_cast<size_t>(n);
          if (c.drained > LINGER_MAX_BYTES) common::close_socket(c.sock);
          else kept.push_back(std::move(c));
          continue;
        }
        // A head's time runs from its first byte.
        if (c.buffered.empty()) c.deadline = now + std::chrono::seconds(HEADER_LIMIT_S);
        c.buffered.append(buf, static_cast<size_t>(n));
        auto end = head_end(c.buffered);
        if (!end) {
          if (c.buffered.size() <= MAX_HEAD) {
            kept.push_back(std::move(c));
          } else {
            const std::string a = bare_answer(431);
            (void)common::socket_send(c.sock, a.data(), a.size());
            kept.push_back(drain(c.sock));
          }
          continue;
        }
        auto req = parse_head(std::string_view(c.buffered).substr(0, *end - 2));
        if (!req || *end > MAX_HEAD + 4) {
          const std::string a = bare_answer(req ? 431 : 400);
          (void)common::socket_send(c.sock, a.data(), a.size());
          kept.push_back(drain(c.sock));
          continue;
        }
        Ready r;
        r.conn.sock = c.sock;
        r.conn.buffered = c.buffered.substr(*end);
        r.req = std::move(*req);
        r.served = c.served;
        if (auto refused = dispatch(std::move(r))) kept.push_back(std::move(*refused));
      }
      conns.swap(kept);
      if (w[1].ready) {
        for (int k = 0; k < 64; ++k) {
          auto s = common::accept_connection(listener);
          if (!s) break;
          Waiting c;
          c.sock = *s;
          c.deadline = now + std::chrono::seconds(KEEP_ALIVE_S);
          conns.push_back(std::move(c));
        }
        // Past the bound the connection waiting longest makes room.
        while (conns.size() > MAX_WAITING_HEADS) {
          auto oldest = std::min_element(conns.begin(), conns.end(),
                                         [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
          common::close_socket(oldest->sock);
          conns.erase(oldest);
        }
      }
      waiting = conns.size();
    }
    std::deque<Ready> queued;
    {
      std::lock_guard<std::mutex> g(m);
      poller_gone = true;
      for (auto& c : inbox) conns.push_back(std::move(c));
      inbox.clear();
      queued.swap(queue);
    }
    for (auto& c : conns) common::close_socket(c.sock);
    for (auto& r : queued) common::close_socket(r.conn.sock);
    waiting = 0;
    common::close_socket(listener);
  }

  ~State() {
    if (wake) common::close_socket(wake);
  }
};

ConnectionLoop::ConnectionLoop(RequestServer serve, ThreadStarter start) : st_(std::make_shared<State>()) {
  st_->serve = std::move(serve);
  st_->start = std::move(start);
  st_->wake = common::open_wake_socket();
}

// Workers still running hold the state themselves.
ConnectionLoop::~ConnectionLoop() { (void)stop(0); }

void ConnectionLoop::start(common::SocketHandle listener) {
  st_->listener = listener;
  poller_ = std::thread([st = st_] { st->poll_loop(); });
}

bool ConnectionLoop::stop(double wait_s) {
  {
    std::lock_guard<std::mutex> g(st_->m);
    st_->stopping = true;
  }
  common::wake_socket(st_->wake);
  if (poller_.joinable()) poller_.join();
  std::unique_lock<std::mutex> g(st_->m);
  return st_->done.wait_for(g, std::chrono::duration<double>(wait_s), [&] { return st_->running == 0; });
}

int ConnectionLoop::workers() const {
  std::lock_guard<std::mutex> g(st_->m);
  return st_->running;
}

size_t ConnectionLoop::waiting() const { return st_->waiting.load(); }

}  // namespace klimora::webui
