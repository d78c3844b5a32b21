// Sockets on Linux and other POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/sockets.h"

namespace klimora::common {

namespace {

// Takes host-order values and converts them to network order, so callers can pass INADDR_LOOPBACK
// or a computed address directly.
sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(ip);
  return addr;
}

// poll is restarted when a signal cuts it short, so Ctrl+C does not end a wait. Any event,
// including POLLERR or POLLHUP, counts as ready.
int wait_socket(SocketHandle s, short events, int ms) {
  pollfd p{static_cast<int>(s), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

}  // namespace

// ---- streams

bool loopback_port_free(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, static_cast<std::uint16_t>(port));
  // The test socket is closed at once, so the answer holds only for the moment of the check.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int wait_socket_readable(SocketHandle s, int ms) { return wait_socket(s, POLLIN, ms); }
int wait_socket_writable(SocketHandle s, int ms) { return wait_socket(s, POLLOUT, ms); }

long socket_receive(SocketHandle s, char* buf, std::size_t size) {
  for (;;) {
    // recv returns 0 when the peer closed. Unlike a read at a prompt, a receive is restarted after
    // a signal, not cut short.
    const ssize_t n = ::recv(static_cast<int>(s), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long socket_send(SocketHandle s, const char* buf, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into -1 with EPIPE instead of SIGPIPE. send may
    // write fewer than size bytes, so callers loop on the count.
    const ssize_t n = ::send(static_cast<int>(s), buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void socket_peer(SocketHandle s, std::string& ip, int& port) {
  ip.clear();
  port = -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // An unconnected socket or a failed call leaves the "" and -1 set above.
  if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  // INET6_ADDRSTRLEN is large enough for the text of both IPv4 and IPv6 addresses.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

void end_sending(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

// shutdown acts on the connection itself, so the peer sees the end even if a copy of the
// descriptor stays open elsewhere.
void close_socket(SocketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
  ::close(static_cast<int>(s));
}

std::optional<SocketHandle> listen_loopback(int port, int backlog) {
  // With SOCK_NONBLOCK on the listener, accept4 returns at once with EAGAIN when nothing is
  // queued, which accept_connection turns into none.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // A port whose last connections still linger in TIME_WAIT binds again.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(fd);
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
  for (;;) {
    // Linux accept4 does not pass the listener's O_NONBLOCK on; only SOCK_CLOEXEC is given, so the
    // accepted socket is blocking.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return static_cast<SocketHandle>(fd);
    // EAGAIN (nothing queued) and refusals such as ECONNABORTED both yield none; only EINTR
    // retries.
    if (errno != EINTR) return std::nullopt;
  }
}

int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms) {
  std::vector<pollfd> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) p[i] = pollfd{static_cast<int>(sockets[i].s), POLLIN, 0};
  int n;
  // An empty vector makes poll just sleep for ms and then report a time out.
  do n = ::poll(p.data(), p.size(), ms);
  while (n < 0 && errno == EINTR);
  // Every flag is taken from revents, so a hang-up or an error marks a socket ready; after a time
  // out or failure all flags are cleared.
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = n > 0 && p[i].revents != 0;
  return n;
}

// A datagram socket on the loopback interface that sends to itself.
SocketHandle open_wake_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof addr;
  // Binding to port 0 takes a free port, getsockname reads it back, and connecting to that address
  // makes plain send and recv go to the socket itself while datagrams from others are refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // errno is saved first, because close may overwrite it.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("wake socket: " + why);
  }
  return static_cast<SocketHandle>(fd);
}

void wake_socket(SocketHandle s) {
  const char byte = 1;
  (void)::send(static_cast<int>(s), &byte, 1, MSG_NOSIGNAL);
}

void drain_wake_socket(SocketHandle s) {
  char sink[64];
  // Each recv takes one datagram, so the loop runs once per pending wake and stops at EAGAIN.
  while (::recv(static_cast<int>(s), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// ---- datagrams

SocketHandle open_udp_socket() {
  // The socket is blocking, so receive_datagram waits; callers limit the wait with
  // wait_socket_readable.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) throw std::runtime_error("cannot open a UDP socket");
  return static_cast<SocketHandle>(fd);
}

void allow_broadcast(SocketHandle s) {
  int on = 1;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

bool bind_udp(SocketHandle s, std::uint32_t ip, std::uint16_t port) {
  const sockaddr_in addr = ipv4_address(ip, port);
  return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::uint16_t bound_port(SocketHandle s) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // An unbound socket also reports port 0.
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.sin_port);
}

void send_datagram(SocketHandle s, std::uint32_t ip, std::uint16_t port, const void* data, std::size_t size) {
  const sockaddr_in to = ipv4_address(ip, port);
  (void)::sendto(static_cast<int>(s), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

long receive_datagram(SocketHandle s, void* buf, std::size_t size, std::uint32_t& ip, std::uint16_t& port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n;
  // A datagram larger than size is cut to size, and the count returned is the part copied.
  do n = ::recvfrom(static_cast<int>(s), buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  while (n < 0 && errno == EINTR);
  // On failure ip and port keep their previous values.
  if (n < 0) return -1;
  ip = ntohl(from.sin_addr.s_addr);
  port = ntohs(from.sin_port);
  return static_cast<long>(n);
}

}  // namespace klimora::common
