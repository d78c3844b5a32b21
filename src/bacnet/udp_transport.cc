#include "bacnet/udp_transport.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
inline void close_socket(socket_t s) { closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
inline void close_socket(socket_t s) { ::close(s); }
#endif

namespace klimora::bacnet {

namespace {

sockaddr_in address_of(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(e.ip);
  return a;
}

class UdpTransport : public Transport {
 public:
  explicit UdpTransport(const std::optional<Endpoint>& peer) {
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
#endif
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == NO_SOCKET) throw std::runtime_error("cannot open a UDP socket");
    Endpoint local{peer && is_loopback(*peer) ? 0x7F000001u : 0u, 0};
    if (!peer || !is_loopback(*peer)) {
      // Devices answer Who-Is by broadcast to 47808 as often as to the
      // asker: the port is taken when it is free, and the check says so
      // when it is not.
      int on = 1;
      ::setsockopt(s_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
      local.port = BACNET_PORT;
      sockaddr_in a = address_of(local);
      if (::bind(s_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        port_ = BACNET_PORT;
        return;
      }
      local.port = 0;
    }
    sockaddr_in a = address_of(local);
    if (::bind(s_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close_socket(s_);
      throw std::runtime_error("cannot bind a UDP socket");
    }
    if (local.ip != 0) return;  // loopback: nothing there answers by broadcast
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_ = ntohs(bound.sin_port);
  }
  ~UdpTransport() override { close_socket(s_); }

  void send(const Endpoint& to, const Bytes& datagram) override {
    sockaddr_in a = address_of(to);
    ::sendto(s_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
             reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

  void broadcast(const Bytes& datagram) override { send(Endpoint{0xFFFFFFFFu, BACNET_PORT}, datagram); }

  std::optional<Datagram> receive(std::chrono::milliseconds wait) override {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s_;
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
#else
    pollfd p{s_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
#endif
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(s_, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return Datagram{};  // an ICMP error surfaced: nothing to read, keep waiting
    Datagram d;
    d.from = Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    d.bytes.assign(buf, buf + n);
    return d;
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<uint16_t> local_port() override {
    return port_ ? std::optional<uint16_t>(port_) : std::nullopt;
  }

 private:
  socket_t s_ = NO_SOCKET;
  uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<Transport> open_udp_transport(const std::optional<Endpoint>& peer) {
  return std::make_unique<UdpTransport>(peer);
}

}  // namespace klimora::bacnet
