#include "controller/processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/link_error.h"
#include "controller/paths.h"
#include "testing/stand_in.h"

namespace klimora::controller {
namespace {

namespace t = controller::testing;

const std::string PASSWORD = "pw-Never-Shown-7";

struct Site {
  Site() : proc(stand_in, 15, "klimora", clock) {
    stand_in.password_expected = PASSWORD;
    proc.login("10.0.0.9", "admin", PASSWORD);
  }
  t::StandIn stand_in;
  t::StepClock clock;
  Processor proc;
};

// The two steps of a connect: the connection's host key is there before any
// file channel is asked for; a failed step leaves nothing open.
TEST(Processor, OpensInTwoSteps) {
  Site s;
  EXPECT_EQ(s.proc.connect().fingerprint(), "SHA256:stand-in-key");
  EXPECT_EQ(s.stand_in.opened, 0u);
  EXPECT_FALSE(s.proc.is_open());
  s.proc.open_files();
  EXPECT_TRUE(s.proc.is_open());
  EXPECT_EQ(s.proc.read_file(CLIMATE), s.stand_in.read(CLIMATE));

  // A new connect closes the link that was open; close() ends a connection
  // whose file channel never came.
  s.proc.connect();
  EXPECT_FALSE(s.proc.is_open());
  EXPECT_EQ(s.stand_in.links_open(), 1);
  s.proc.close();
  EXPECT_EQ(s.stand_in.links_open(), 0);
  EXPECT_THROW(s.proc.open_files(), LinkError);

  s.proc.login("10.0.0.9", "admin", "wrong");
  try {
    s.proc.connect();
    ADD_FAILURE() << "a wrong password connected";
  } catch (const LinkError& e) {
    EXPECT_TRUE(e.is_auth());
  }
  EXPECT_EQ(s.stand_in.links_open(), 0);
}

// The reboot and the console commands wait on the processor's clock; the
// reboot over a link of its own leaves the open link as it was and closes
// its own, and reports a processor it cannot reach as not rebooted.
TEST(Processor, RebootsAndCommandsWaitOnItsClock) {
  Site s;
  s.proc.open();
  EXPECT_EQ(s.proc.reboot(), "Rebooting system. Please wait...\n");
  EXPECT_EQ(s.clock.slept, std::vector<double>{REBOOT_DWELL_S});
  EXPECT_EQ(s.proc.command(UPTIME_COMMAND), "The system has been running for 0 days, 00:02:00.00\n");

  s.clock.slept.clear();
  EXPECT_TRUE(s.proc.issue_reboot());
  EXPECT_EQ(s.clock.slept, std::vector<double>{REBOOT_DWELL_S});
  EXPECT_EQ(s.stand_in.logins.size(), 2u);
  EXPECT_EQ(s.stand_in.links_open(), 1);
  EXPECT_TRUE(s.proc.is_open());
  EXPECT_EQ(s.stand_in.commands, (std::vector<std::string>{"REBOOT", "UPTIME\n", "REBOOT"}));

  s.stand_in.unreachable = true;
  EXPECT_FALSE(s.proc.issue_reboot());
  EXPECT_EQ(s.stand_in.commands.size(), 3u);
}

}  // namespace
}  // namespace klimora::controller
