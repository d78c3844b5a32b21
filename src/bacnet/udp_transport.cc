#include "bacnet/udp_transport.h"

#include <stdexcept>

#include "common/sockets.h"

namespace klimora::bacnet {

namespace {

class UdpTransport : public Transport {
 public:
  explicit UdpTransport(const std::optional<Endpoint>& peer) : s_(common::open_udp_socket()) {
    const bool loopback = peer && is_loopback(*peer);
    if (!loopback) {
      // Devices answer Who-Is by broadcast to 47808 as often as to the
      // asker: the port is taken when it is free, and the check says so
      // when it is not.
      common::allow_broadcast(s_);
      if (common::bind_udp(s_, 0, BACNET_PORT)) {
        port_ = BACNET_PORT;
        return;
      }
    }
    if (!common::bind_udp(s_, loopback ? 0x7F000001u : 0u, 0)) {
      common::close_socket(s_);
      throw std::runtime_error("cannot bind a UDP socket");
    }
    if (!loopback) port_ = common::bound_port(s_);  // loopback: nothing there answers by broadcast
  }
  ~UdpTransport() override { common::close_socket(s_); }

  void send(const Endpoint& to, const Bytes& datagram) override {
    common::send_datagram(s_, to.ip, to.port, datagram.data(), datagram.size());
  }

  void broadcast(const Bytes& datagram) override { send(Endpoint{0xFFFFFFFFu, BACNET_PORT}, datagram); }

  std::optional<Datagram> receive(std::chrono::milliseconds wait) override {
    if (common::wait_socket_readable(s_, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    uint8_t buf[2048];
    Datagram d;
    const long n = common::receive_datagram(s_, buf, sizeof buf, d.from.ip, d.from.port);
    if (n < 0) return Datagram{};  // an ICMP error surfaced: nothing to read, keep waiting
    d.bytes.assign(buf, buf + n);
    return d;
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<uint16_t> local_port() override {
    return port_ ? std::optional<uint16_t>(port_) : std::nullopt;
  }

 private:
  common::SocketHandle s_;
  uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<Transport> open_udp_transport(const std::optional<Endpoint>& peer) {
  return std::make_unique<UdpTransport>(peer);
}

}  // namespace klimora::bacnet
