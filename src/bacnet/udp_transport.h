// The BACnet client's transport over a real UDP socket (IPv4). For a gateway
// on loopback the socket is bound to 127.0.0.1 on a port of the system's
// choice, so nothing leaves the machine; otherwise to any local address on
// 47808 when it is free, where devices answer I-Am by broadcast, else on a
// port of the system's choice (local_port() tells which). Never sends
// anything the client did not hand it.
#pragma once

#include <memory>

#include "bacnet/transport.h"

namespace klimora::bacnet {

// Throws std::runtime_error when no socket can be opened.
std::unique_ptr<Transport> open_udp_transport(const std::optional<Endpoint>& peer);

}  // namespace klimora::bacnet
