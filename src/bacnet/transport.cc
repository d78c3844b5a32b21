/*
 * Converts between the text form of a BACnet endpoint (a dotted IPv4 address with an optional
 * ":port") and Endpoint, which holds the address as one host-order number. number() validates each
 * decimal field against its limit.
 */
#include "bacnet/transport.h"

#include <charconv>

namespace klimora::bacnet {

namespace {

std::optional<uint32_t> number(std::string_view s, uint32_t max) {
  // Five digits are enough for 65535. Leading zeros are accepted, from_chars takes no sign, and p
  // must reach the end, so "80x" fails.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Endpoint e;
  // The port follows the first colon and 0 is refused. Without a colon the Endpoint keeps its
  // default BACNET_PORT.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto port = number(text.substr(colon + 1), 65535);
    if (!port || *port == 0) return std::nullopt;
    e.port = static_cast<uint16_t>(*port);
    text = text.substr(0, colon);
  }
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto part = number(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    ip = (ip << 8) | *part;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  e.ip = ip;
  return e;
}

std::string endpoint_text(const Endpoint& e) {
  return std::to_string(e.ip >> 24) + "." + std::to_string((e.ip >> 16) & 255) + "." + std::to_string((e.ip >> 8) & 255) +
         "." + std::to_string(e.ip & 255) + ":" + std::to_string(e.port);
}

bool is_loopback(const Endpoint& e) { return (e.ip >> 24) == 127; }

}  // namespace klimora::bacnet
