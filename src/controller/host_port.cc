/*
 * Turns an operator's host text into a host and TCP port, renders a HostPort back as text, and
 * gives a display form that never throws. Unreadable input becomes a LinkError whose message names
 * both the text as typed and the reason.
 */
#include "controller/host_port.h"

#include "controller/link_error.h"

namespace klimora::controller {
namespace {

// The reason is a message id nested inside the host_unreadable message, together with the
// untrimmed text.
[[noreturn]] void bad(std::string_view text, std::string_view why) {
  throw LinkError(LinkErrorKind::Other,
                  common::Message("controller.host_unreadable", {{"host", text}, {"why", common::Message(why)}}));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most five digits keeps v at or below 99999, so the sum cannot overflow; "65536" then fails
// the range check, and "0" is refused as well.
uint16_t parse_port(std::string_view original, std::string_view p) {
  if (p.empty() || p.size() > 5) bad(original, "controller.host_bad_port");
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') bad(original, "controller.host_bad_port");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) bad(original, "controller.host_bad_port");
  return static_cast<uint16_t>(v);
}

}  // namespace

HostPort parse_host_port(std::string_view text) {
  std::string_view s = trim(text);
  HostPort hp;
  // A bracketed host may be followed only by ":port"; "[::1]" alone keeps port 22.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) bad(text, "controller.host_no_bracket_end");
    hp.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') bad(text, "controller.host_after_bracket");
      hp.port = parse_port(text, rest.substr(1));
    }
  } else {
    size_t first = s.find(':');
    // Exactly one colon means host:port. Two or more mean a bare IPv6 address with the default
    // port, so "2001:db8::5" is a host and not a port split.
    if (first != std::string_view::npos && s.find(':', first + 1) == std::string_view::npos) {
      hp.host = std::string(s.substr(0, first));
      hp.port = parse_port(text, s.substr(first + 1));
    } else {
      hp.host = std::string(s);  // a name, an IPv4 address or a bare IPv6 address
    }
  }
  // ":22" and "[]:22" end here with an empty host.
  if (hp.host.empty()) bad(text, "controller.host_empty");
  for (char c : hp.host) {
    if (c == '[' || c == ']' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) {
      bad(text, "controller.host_bad_char");
    }
  }
  return hp;
}

std::string host_port_text(const HostPort& hp) {
  // Any colon in the host means IPv6, which needs brackets so the port stays separable.
  if (hp.host.find(':') != std::string::npos) return "[" + hp.host + "]:" + std::to_string(hp.port);
  return hp.host + ":" + std::to_string(hp.port);
}

std::string processor_address(const std::string& host) {
  try {
    return host_port_text(parse_host_port(host));
  } catch (const std::exception&) {
    // "127.0.0.1:" is not "127.0.0.1::22".
    std::string h = host;
    while (!h.empty() && h.back() == ':') h.pop_back();
    return h.find(':') == std::string::npos ? h + ":22" : h;
  }
}

}  // namespace klimora::controller
