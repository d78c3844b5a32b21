/*
 * Checks parse_host_port, host_port_text and processor_address on accepted and refused texts,
 * including the English wording of refusals. The shown column is the round trip from text through
 * HostPort and back to text.
 */
#include "controller/host_port.h"

#include <gtest/gtest.h>

#include "controller/link_error.h"

namespace klimora::controller {
namespace {

TEST(HostPort, Parses) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    const char* shown;
  };
  // "::1" without brackets has more than one colon, so it is read as a bare IPv6 host with port 22
  // and gains brackets when shown.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", 22, "192.168.1.20:22"},
      {"192.168.1.20:2222", "192.168.1.20", 2222, "192.168.1.20:2222"},
      {" 10.0.0.5:22 ", "10.0.0.5", 22, "10.0.0.5:22"},
      {"cp4-r.local", "cp4-r.local", 22, "cp4-r.local:22"},
      {"cp4-r.local:65535", "cp4-r.local", 65535, "cp4-r.local:65535"},
      {"[fe80::1]:2200", "fe80::1", 2200, "[fe80::1]:2200"},
      {"[::1]", "::1", 22, "[::1]:22"},
      {"::1", "::1", 22, "[::1]:22"},
      {"2001:db8::5", "2001:db8::5", 22, "[2001:db8::5]:22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort hp = parse_host_port(c.text);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(host_port_text(hp), c.shown);
  }
}

TEST(HostPort, ProcessorAddressAsShown) {
  const struct {
    const char* typed;
    const char* shown;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5:22"},  {" 10.0.0.5:2222 ", "10.0.0.5:2222"}, {"fe80::1", "[fe80::1]:22"},
      {"127.0.0.1:", "127.0.0.1:22"}, {"host:0", "host:0"},               {"", ":22"},
  };
  // "host:0" is refused by the parser, so the fallback shows it as typed. An empty text has no
  // colon and becomes ":22".
  for (const auto& c : cases) EXPECT_EQ(processor_address(c.typed), c.shown) << c.typed;
}

TEST(HostPort, Refuses) {
  // Each text fails a different check: empty after trimming, no host, an empty, zero, too large or
  // non-digit port, an unclosed bracket, text after "]", empty brackets, and a space inside the
  // host.
  for (const char* bad : {"", "   ", ":22", "host:", "host:0", "host:65536", "host:22x", "host:-1", "[::1",
                          "[::1]x", "[]:22", "[::1]:", "a b"}) {
    SCOPED_TRACE(bad);
    try {
      parse_host_port(bad);
      ADD_FAILURE() << "accepted";
    } catch (const LinkError& e) {
      EXPECT_EQ(e.kind(), LinkErrorKind::Other);
    }
  }
}

// What the operator reads for an address that cannot be read, in English.
TEST(HostPort, RefusalsReadInEnglish) {
  // LangScope fixes the rendering language to English for this test, so the rendered text can be
  // compared word for word.
  common::LangScope en(common::Lang::en);
  const struct {
    const char* typed;
    const char* why;
  } cases[] = {
      {"host:65536", "the port number is wrong"}, {"[::1", "] is missing"},
      {"[::1]x", "only :port may follow ]"},      {":22", "there is no address"},
      {"a b", "the address holds a character it must not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    try {
      parse_host_port(c.typed);
      ADD_FAILURE() << "accepted";
    } catch (const LinkError& e) {
      // The reason is nested inside the host_unreadable message, so the message id stays the same
      // whatever the cause.
      EXPECT_EQ(e.message().text(), std::string("The host address \"") + c.typed + "\" cannot be read: " + c.why);
      EXPECT_EQ(e.message().id(), "controller.host_unreadable");
    }
  }
}

}  // namespace
}  // namespace klimora::controller
