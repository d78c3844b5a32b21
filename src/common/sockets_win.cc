// Sockets on Windows (Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <stdexcept>

#include "common/sockets.h"

namespace klimora::common {

namespace {

// Winsock needs WSAStartup before any socket call. call_once runs it on the first use from any
// thread and keeps the result, so a failed start is not tried again.
bool sockets_ready() {
  static std::once_flag started;
  static bool ready = false;
  std::call_once(started, [] {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(ip);
  return addr;
}

// Binds to the loopback port for this socket's use alone: without exclusive
// use Windows lets a second socket bind a port in use.
bool bind_loopback(SOCKET s, int port) {
  // The option must be set before bind to take effect; its own result is not checked.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, static_cast<std::uint16_t>(port));
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int wait_socket(SocketHandle s, short events, int ms) {
  // Winsock calls are not cut short by signals, so there is no retry loop here as on POSIX.
  WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
  const int n = WSAPoll(&p, 1, ms);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

// Winsock counts are int, so a size is capped at 1 << 30 bytes: a 3 GiB buffer is handled as 1
// GiB, and the returned count says how much was done.
int clamped(std::size_t size) { return static_cast<int>(size > (1u << 30) ? (1u << 30) : size); }

}  // namespace

// ---- streams

bool loopback_port_free(int port) {
  // The exclusive bind makes a port that another socket already holds report as taken.
  if (!sockets_ready()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  const bool ok = bind_loopback(s, port);
  closesocket(s);
  return ok;
}

int wait_socket_readable(SocketHandle s, int ms) { return wait_socket(s, POLLRDNORM, ms); }
int wait_socket_writable(SocketHandle s, int ms) { return wait_socket(s, POLLWRNORM, ms); }

long socket_receive(SocketHandle s, char* buf, std::size_t size) {
  // There is no EINTR to retry on Windows; SOCKET_ERROR becomes the header's -1.
  const int n = ::recv(static_cast<SOCKET>(s), buf, clamped(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long socket_send(SocketHandle s, const char* buf, std::size_t size) {
  // Windows raises no SIGPIPE, so a send to a peer that went away simply returns SOCKET_ERROR.
  const int n = ::send(static_cast<SOCKET>(s), buf, clamped(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void socket_peer(SocketHandle s, std::string& ip, int& port) {
  ip.clear();
  port = -1;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (InetNtopA(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (InetNtopA(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

void end_sending(SocketHandle s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

void close_socket(SocketHandle s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(s));
}

std::optional<SocketHandle> listen_loopback(int port, int backlog) {
  if (!sockets_ready()) return std::nullopt;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Winsock has no flag to create a non-blocking socket, so FIONBIO switches the listener after
  // listen; every failing step closes s.
  u_long nonblocking = 1;
  if (!bind_loopback(s, port) || ::listen(s, backlog) != 0 ||
      ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    closesocket(s);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(s);
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
  // On an empty queue the non-blocking listener fails with WSAEWOULDBLOCK, reported as none.
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  // An accepted socket inherits the listener's non-blocking mode.
  u_long blocking = 0;
  // Without this, a recv on the connection would fail with WSAEWOULDBLOCK instead of waiting.
  ioctlsocket(s, FIONBIO, &blocking);
  return static_cast<SocketHandle>(s);
}

int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms) {
  std::vector<WSAPOLLFD> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) p[i] = WSAPOLLFD{static_cast<SOCKET>(sockets[i].s), POLLRDNORM, 0};
  // An empty array is never passed to WSAPoll: the call only sleeps. ms = -1 becomes DWORD
  // 0xFFFFFFFF, which is INFINITE.
  const int n = p.empty() ? (Sleep(static_cast<DWORD>(ms)), 0) : WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  // After SOCKET_ERROR n is negative, so every ready flag is cleared.
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = n > 0 && p[i].revents != 0;
  return n == SOCKET_ERROR ? -1 : n;
}

// A datagram socket on the loopback interface that sends to itself.
SocketHandle open_wake_socket() {
  if (!sockets_ready()) throw std::runtime_error("wake socket: no Winsock");
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw std::runtime_error("wake socket: " + std::to_string(WSAGetLastError()));
  sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, 0);
  int len = sizeof addr;
  u_long nonblocking = 1;
  // As on POSIX: bind to a free port, read it back and connect to it, so the socket sends to
  // itself; FIONBIO follows, so that wakes and drains never block.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    // The error code is read before closesocket, which may replace it.
    const int why = WSAGetLastError();
    closesocket(s);
    throw std::runtime_error("wake socket: " + std::to_string(why));
  }
  return static_cast<SocketHandle>(s);
}

void wake_socket(SocketHandle s) {
  const char byte = 1;
  (void)::send(static_cast<SOCKET>(s), &byte, 1, 0);
}

void drain_wake_socket(SocketHandle s) {
  char sink[64];
  // Windows has no MSG_DONTWAIT; the loop ends because the socket was made non-blocking in
  // open_wake_socket, when recv fails with WSAEWOULDBLOCK.
  while (::recv(static_cast<SOCKET>(s), sink, sizeof sink, 0) > 0) {
  }
}

// ---- datagrams

SocketHandle open_udp_socket() {
  // Every call that opens a socket starts Winsock first.
  if (!sockets_ready()) throw std::runtime_error("WSAStartup failed");
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw std::runtime_error("cannot open a UDP socket");
  return static_cast<SocketHandle>(s);
}

void allow_broadcast(SocketHandle s) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
}

bool bind_udp(SocketHandle s, std::uint32_t ip, std::uint16_t port) {
  const sockaddr_in addr = ipv4_address(ip, port);
  return ::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::uint16_t bound_port(SocketHandle s) {
  sockaddr_in bound{};
  int len = sizeof bound;
  // getsockname fails on an unbound socket on Windows, which gives 0 here.
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.sin_port);
}

void send_datagram(SocketHandle s, std::uint32_t ip, std::uint16_t port, const void* data, std::size_t size) {
  const sockaddr_in to = ipv4_address(ip, port);
  (void)::sendto(static_cast<SOCKET>(s), static_cast<const char*>(data), clamped(size), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A refusal from an earlier send (WSAECONNRESET) surfaces here as an error.
long receive_datagram(SocketHandle s, void* buf, std::size_t size, std::uint32_t& ip, std::uint16_t& port) {
  sockaddr_in from{};
  int len = sizeof from;
  // A datagram larger than buf fills the buffer but fails with WSAEMSGSIZE, so it comes back as
  // -1.
  const int n = ::recvfrom(static_cast<SOCKET>(s), static_cast<char*>(buf), clamped(size), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
  // On failure ip and port keep their previous values.
  if (n == SOCKET_ERROR) return -1;
  ip = ntohl(from.sin_addr.s_addr);
  port = ntohs(from.sin_port);
  return n;
}

}  // namespace klimora::common
