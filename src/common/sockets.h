// Sockets, stream and datagram, through each system's calls: the console's
// loopback listener and its connections, the wake of a waiting poller, and
// the UDP sockets of the BACnet check (IPv4). sockets_posix.cc and
// sockets_win.cc implement it; the build picks one. Never speaks a protocol
// and never binds anything but what its caller names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klimora::common {

// A socket by its native handle (a descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

// ---- streams

// Whether 127.0.0.1:port can be bound right now (nothing listens there).
bool loopback_port_free(int port);

// Waits at most `ms` for data (or the peer's close) on the socket: 1 ready,
// 0 time out, -1 failure.
int wait_socket_readable(SocketHandle s, int ms);
// Waits at most `ms` until the socket takes more bytes: 1, 0 or -1 as above.
int wait_socket_writable(SocketHandle s, int ms);
// One receive or send; -1 on failure. A send to a peer that went away fails
// instead of ending the process.
long socket_receive(SocketHandle s, char* buf, std::size_t size);
long socket_send(SocketHandle s, const char* buf, std::size_t size);
// The peer's address of a connected socket ("" and -1 when unknown).
void socket_peer(SocketHandle s, std::string& ip, int& port);
// Ends both directions, then closes the handle.
void close_socket(SocketHandle s);
// Ends the sending direction only (the peer reads the end of the stream).
void end_sending(SocketHandle s);

// A socket listening on 127.0.0.1:port with room for `backlog` connections
// in the system's queue; none when the port cannot be bound. Its accepts
// never block.
std::optional<SocketHandle> listen_loopback(int port, int backlog);
// The next connection the listening socket queued, made blocking; none when
// no connection waits (or the system refused one).
std::optional<SocketHandle> accept_connection(SocketHandle listener);
// Waits at most `ms` until one of the sockets has data, the peer's close or
// a failure to report: each one's `ready` says so. The count ready, 0 on
// time out, -1 on failure.
struct SocketWait {
  SocketHandle s = 0;
  bool ready = false;
};
int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms);
// A socket of the process's own that another thread makes readable with
// wake_socket, so that a thread waiting on sockets looks again.
SocketHandle open_wake_socket();
void wake_socket(SocketHandle s);
// Reads what the wakes left; never waits.
void drain_wake_socket(SocketHandle s);

// ---- datagrams (IPv4; addresses and ports in host order)

// A UDP socket, not yet bound; raises std::runtime_error when the system
// gives none. Closed with close_socket.
SocketHandle open_udp_socket();
// Lets the socket send to the broadcast address.
void allow_broadcast(SocketHandle s);
// Binds to ip:port (port 0: one of the system's choice); false when refused
// (the port is taken).
bool bind_udp(SocketHandle s, std::uint32_t ip, std::uint16_t port);
// The local port the socket is bound to; 0 when the system will not tell.
std::uint16_t bound_port(SocketHandle s);
// Sends one datagram; best effort, as UDP is.
void send_datagram(SocketHandle s, std::uint32_t ip, std::uint16_t port, const void* data, std::size_t size);
// Receives one datagram into `buf` and says who sent it: its size, or -1
// when the system reports an error instead (an ICMP refusal from an
// earlier send).
long receive_datagram(SocketHandle s, void* buf, std::size_t size, std::uint32_t& ip, std::uint16_t& port);

}  // namespace klimora::common
