// The seam between the BACnet client and the network: one UDP socket that
// sends datagrams to an IPv4 endpoint and waits, up to a time, for the next
// datagram from anywhere, plus the clock the client measures its time-outs
// with. A test puts a scripted device behind it; the program uses UDP
// (udp_transport.h). It carries bytes only and never decides what to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bacnet/codec.h"

namespace klimora::bacnet {

constexpr uint16_t BACNET_PORT = 47808;  // 0xBAC0

struct Endpoint {
  uint32_t ip = 0;  // IPv4, host order
  uint16_t port = BACNET_PORT;
  bool operator==(const Endpoint&) const = default;
};

// "192.168.1.20" or "192.168.1.20:47809" (a dotted IPv4 address, an optional
// port 1..65535); nullopt for anything else.
std::optional<Endpoint> parse_endpoint(std::string_view text);
std::string endpoint_text(const Endpoint& e);  // "a.b.c.d:port"
bool is_loopback(const Endpoint& e);

struct Datagram {
  Endpoint from;
  Bytes bytes;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send(const Endpoint& to, const Bytes& datagram) = 0;
  // The local network's broadcast: "every BACnet device here".
  virtual void broadcast(const Bytes& datagram) = 0;
  // The next datagram, or nullopt when `wait` passed without one.
  virtual std::optional<Datagram> receive(std::chrono::milliseconds wait) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // The local UDP port of a transport for a network (not loopback).
  virtual std::optional<uint16_t> local_port() { return std::nullopt; }
};

}  // namespace klimora::bacnet
