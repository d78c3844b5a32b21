// How the operator's host text ("10.0.0.5", "10.0.0.5:2222", "[fe80::1]:22")
// becomes the address and TCP port the link dials.
//
// It never resolves names or touches the network; a text it cannot read is
// refused, never guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace klimora::controller {

inline constexpr uint16_t SSH_PORT = 22;

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = SSH_PORT;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Raises LinkError (kind Other) for an empty host, a bad port or stray brackets.
HostPort parse_host_port(std::string_view text);

// "host:port", or "[v6addr]:port": what messages name as the processor's address.
std::string host_port_text(const HostPort& hp);

// How replies, messages and the hand-over sheet name a processor typed as
// `host`: "host:port" with the port actually dialled. An address the link
// cannot read either is shown as typed, with ":22" only when it names no port.
std::string processor_address(const std::string& host);

}  // namespace klimora::controller
