// The link over real SSH against the processor simulator.
#include "controller/ssh_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "controller/console.h"
#include "controller/file_ops.h"
#include "controller/known_hosts.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "testing/sim_fixture.h"
#include "json/json.h"

namespace klimora::controller {
namespace {

using testing::mode_of;
using testing::Simulator;
using testing::SIM_PASSWORD;
using testing::SIM_USER;
using testing::slurp;
using testing::stat_of;
using testing::TempDir;

// Each test gets its own temporary folder for known_hosts, so host keys recorded in one test never
// reach another.
class SshLinkTest : public ::testing::Test {
 protected:
  // Shared options: a 15-second wait for the server greeting, and the known_hosts file inside this
  // fixture's folder.
  ConnectOptions opts() {
    ConnectOptions o;
    o.greeting_wait_s = 15;
    o.known_hosts = keys.path() / "known_hosts";
    return o;
  }
  Link open(const Simulator& sim) { return connect(sim.host(), SIM_USER, SIM_PASSWORD, opts()); }
  // Returns an empty string while the file does not exist (slurp throws then), so tests can read
  // it before anything has been recorded.
  std::string known_hosts_text() {
    try {
      return slurp(keys.path() / "known_hosts");
    } catch (...) {
      return {};
    }
  }
  TempDir keys;
};

// What OpenSSH's ssh-keygen shows for the keys of a known_hosts file.
std::string keygen_fingerprints(const std::filesystem::path& file) {
  // The path is single-quoted for the shell and stderr is discarded, so a missing ssh-keygen or an
  // unreadable file gives an empty string and the caller's search fails.
  std::string out, cmd = "ssh-keygen -l -E sha256 -f '" + file.string() + "' 2>/dev/null";
  // When popen fails, the result stays empty.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(SshLinkTest, ConnectsReadsAndRecordsTheHostKey) {
  Simulator sim;
  {
    // The scope closes the first link before known_hosts is read.
    Link link = open(sim);
    json::Value climate = read_json(link.sftp(), CLIMATE);
    ASSERT_TRUE(climate.is_object());
    EXPECT_NE(climate.find("loads"), nullptr);
    EXPECT_EQ(read_text(link.sftp(), LOCATIONS), slurp(sim.local(LOCATIONS)));
    EXPECT_TRUE(link.sftp().has_posix_rename());
  }
  std::string recorded = known_hosts_text();
  EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(sim.port()) + " ssh-rsa ", 0), 0u) << recorded;
  EXPECT_EQ(recorded.find(SIM_PASSWORD), std::string::npos);
  // the same key again is accepted and not recorded twice
  Link again = open(sim);
  // A second connection to the same key leaves the file byte for byte as it was.
  EXPECT_EQ(known_hosts_text(), recorded);
  // Its fingerprint as OpenSSH shows it.
  std::string fp = again.transport().fingerprint();
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
  // The surrounding spaces make the fingerprint match a whole field of ssh-keygen -l output, not
  // part of a longer one.
  EXPECT_NE(keygen_fingerprints(keys.path() / "known_hosts").find(" " + fp + " "), std::string::npos) << fp;
}

TEST_F(SshLinkTest, LegacyServerWithSshRsaAndGroup14Sha1) {
  // The test checks only that a file can be read and that an ssh-rsa key was recorded.
  Simulator sim({"--legacy"});
  Link link = open(sim);
  EXPECT_TRUE(read_json(link.sftp(), DEVICES).is_object());
  EXPECT_NE(known_hosts_text().find(" ssh-rsa "), std::string::npos);
}

TEST_F(SshLinkTest, RejectedLoginIsAnAuthFailureWithoutThePassword) {
  Simulator sim;
  try {
    // A wrong password must produce an Auth error whose text does not repeat the password that was
    // tried.
    connect(sim.host(), SIM_USER, "wrong-password-123", opts());
    ADD_FAILURE() << "connected";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::Auth);
    EXPECT_EQ(std::string(e.what()).find("wrong-password-123"), std::string::npos);
  }
  // Even the correct password fails with Auth once the simulator refuses logins, and the error
  // text must not contain it.
  sim.set_faults(R"({"refuse_login": true})");
  try {
    open(sim);
    ADD_FAILURE() << "connected";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::Auth);
    EXPECT_EQ(std::string(e.what()).find(SIM_PASSWORD), std::string::npos);
  }
  // known_hosts may already hold the key from these attempts, but the password must never reach
  // it.
  EXPECT_EQ(known_hosts_text().find(SIM_PASSWORD), std::string::npos);
}

// The link's refusals carry their message, rendered in the operator's
// language: a rejected login and a changed host key, in English.
TEST_F(SshLinkTest, RefusalsReadInEnglish) {
  // Sets the language for message().text() while the scope lives; what() stays in Chinese, as the
  // catch block checks.
  common::LangScope en(common::Lang::en);
  Simulator sim;
  { Link first = open(sim); }
  try {
    connect(sim.host(), SIM_USER, "wrong-password-123", opts());
    ADD_FAILURE() << "connected";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::Auth);
    EXPECT_EQ(e.message().text(), "The SSH user name or password was rejected");
  }
  // The fault makes the simulator serve the key in other_key. The test waits for the event, so the
  // next connection meets the new key.
  sim.set_faults(R"({"host_key": ")" + (sim.root() / "other_key").string() + R"("})");
  ASSERT_TRUE(sim.wait_for_event("host-key-changed", 30));
  try {
    open(sim);
    ADD_FAILURE() << "a changed key was accepted";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::HostKeyChanged);
    const std::string text = e.message().text();
    EXPECT_EQ(text.rfind("The host key of processor 127.0.0.1:" + std::to_string(sim.port()) + " differs", 0), 0u)
        << text;
    EXPECT_NE(text.find((keys.path() / "known_hosts").string()), std::string::npos) << text;
    // what() stays the Chinese rendering, for logs.
    EXPECT_NE(std::string(e.what()).find("主机密钥"), std::string::npos);
  }
}

TEST_F(SshLinkTest, ChangedHostKeyIsRefusedUntilItsLineIsRemoved) {
  Simulator sim;
  std::string first_fingerprint;
  {
    Link first = open(sim);
    first_fingerprint = first.transport().fingerprint();
  }
  // This precondition makes the later "unchanged" check meaningful.
  std::string recorded = known_hosts_text();
  ASSERT_FALSE(recorded.empty());

  sim.set_faults(R"({"host_key": ")" + (sim.root() / "other_key").string() + R"("})");
  ASSERT_TRUE(sim.wait_for_event("host-key-changed", 30));
  try {
    open(sim);
    ADD_FAILURE() << "a changed key was accepted";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::HostKeyChanged);
    std::string text = e.what();
    EXPECT_NE(text.find("主机密钥"), std::string::npos) << text;
    EXPECT_NE(text.find((keys.path() / "known_hosts").string()), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(sim.port())), std::string::npos) << text;
  }
  // A refused key leaves known_hosts exactly as it was.
  EXPECT_EQ(known_hosts_text(), recorded);

  // The installer removes the line: the new key is recorded.
  testing::spit(keys.path() / "known_hosts", "");
  // With the file emptied, the new key is treated as first seen and is recorded, so both the file
  // and the fingerprint differ from before.
  Link replaced = open(sim);
  EXPECT_NE(known_hosts_text(), recorded);
  EXPECT_NE(replaced.transport().fingerprint(), first_fingerprint);
}

// A port that accepts connections and never speaks.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  // Nothing ever calls accept or writes, so the TCP connect succeeds but no SSH greeting ever
  // arrives.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Binds to get a free loopback port, then closes the socket without listening, so nothing is
// listening on the returned port.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(SshLinkTest, NoGreetingIsATimeout) {
  SilentListener silent;
  ConnectOptions o = opts();
  // Lowered to 1 second so the test ends quickly; the expected kind is Timeout, not Other.
  o.greeting_wait_s = 1;
  try {
    connect("127.0.0.1:" + std::to_string(silent.port()), SIM_USER, SIM_PASSWORD, o);
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::Timeout) << e.what();
  }
}

TEST_F(SshLinkTest, RefusedPortIsAnotherFailure) {
  try {
    // A refused TCP connection is reported as Other, distinct from the Timeout of a silent port.
    connect("127.0.0.1:" + std::to_string(closed_port()), SIM_USER, SIM_PASSWORD, opts());
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkErrorKind::Other) << e.what();
  }
}

TEST_F(SshLinkTest, ConsoleCommands) {
  Simulator sim;
  Link link = open(sim);
  // The returned line has carriage returns removed and ends with one newline.
  std::string up = ssh_line(link.transport(), UPTIME_COMMAND);
  EXPECT_EQ(up.rfind("The system has been running for 3 days, 04:", 0), 0u) << up;
  EXPECT_EQ(up.back(), '\n');
  EXPECT_EQ(up.find('\r'), std::string::npos);
  // An unknown console command gives the console's own error line rather than an exception.
  EXPECT_EQ(ssh_line(link.transport(), "uptime"), "Bad or Incomplete Command\n");
  // the file channel still works beside the console
  EXPECT_TRUE(read_json(link.sftp(), SYSTEM).is_object());
}

TEST_F(SshLinkTest, RebootIsTakenAndTheLinkStaysOpen) {
  Simulator sim;
  Link link = open(sim);
  // reboot returns the console's reply and leaves the transport open; the simulator must log no
  // "reboot-dropped" event.
  EXPECT_EQ(reboot(link.transport()), "Rebooting system. Please wait...\n");
  EXPECT_TRUE(sim.wait_for_event("reboot-requested", 5)) << sim.events();
  EXPECT_EQ(sim.events().find("reboot-dropped"), std::string::npos);
  EXPECT_TRUE(link.transport().is_open());
}

TEST_F(SshLinkTest, IssueRebootClosesTheLink) {
  Simulator sim;
  Link link = open(sim);
  // issue_reboot closes the transport itself and returns true; on a transport that is already
  // closed it returns false without throwing.
  EXPECT_TRUE(issue_reboot(link.transport()));
  EXPECT_FALSE(link.transport().is_open());
  EXPECT_TRUE(sim.wait_for_event("reboot-requested", 5)) << sim.events();
  EXPECT_FALSE(issue_reboot(link.transport()));  // a closed link: false, no exception
}

TEST_F(SshLinkTest, UploadKeepsModeAndOwnerAndLeavesNoTemporaryFile) {
  // The simulator's files get owner 1234:2345. Ownership is checked only when running as root,
  // because only root can give files to other ids.
  Simulator sim({"--owner", "1234:2345"});
  Link link = open(sim);
  json::Value doc = read_json(link.sftp(), CLIMATE);
  // The trailing space makes the bytes differ from the current file, so the replacement can be
  // seen.
  std::string bytes = json::dump_json(doc) + " ";
  // upload returns the remote path it wrote.
  EXPECT_EQ(upload(link.sftp(), CLIMATE, bytes), CLIMATE);
  auto local = sim.local(CLIMATE);
  EXPECT_EQ(slurp(local), bytes);
  EXPECT_EQ(mode_of(local), 0664u);
  if (geteuid() == 0) {
    EXPECT_EQ(stat_of(local).st_uid, 1234u);
    EXPECT_EQ(stat_of(local).st_gid, 2345u);
  }
  // Neither a successful upload nor a failed one leaves a file with TEMP_SUFFIX beside the target.
  EXPECT_FALSE(std::filesystem::exists(local.string() + TEMP_SUFFIX));

  // an account that may not change owners still replaces the file
  sim.set_faults(R"({"chown": "deny"})");
  EXPECT_EQ(upload(link.sftp(), CLIMATE, "{}"), CLIMATE);
  EXPECT_EQ(slurp(local), "{}");
  EXPECT_EQ(mode_of(local), 0664u);

  // An upload to a path the simulator cannot take raises SftpError and creates nothing there.
  EXPECT_THROW(upload(link.sftp(), "/user/Data/Configuration/Nothing.cfg", "{}"), SftpError);
  EXPECT_FALSE(std::filesystem::exists(sim.local("/user/Data/Configuration/Nothing.cfg")));
}

TEST_F(SshLinkTest, CutLinkLeavesTheOldFileIntact) {
  Simulator sim;
  auto local = sim.local(DEVICES);
  std::string old = slurp(local);
  // The link is cut after 300000 bytes. The 2 MiB upload (2097152 bytes) fails partway through,
  // and the old file must keep both its content and its mode.
  sim.set_faults(R"({"cut_after_bytes": 300000})");
  Link link = open(sim);
  EXPECT_ANY_THROW(upload(link.sftp(), DEVICES, std::string(2 * 1024 * 1024, 'x')));
  EXPECT_EQ(slurp(local), old);
  EXPECT_EQ(mode_of(local), 0664u);
}

TEST_F(SshLinkTest, NativeSchedulesKeepEventsAndFillGaps) {
  Simulator sim;
  Link link = open(sim);
  auto existing = sim.local(schedule_path(52062));
  std::string before = slurp(existing);
  // Load 52062 already has a schedule file, read above; 90001 and 90007 do not. Keys starting with
  // "$" are not loads.
  json::Value climate = json::parse(
      R"({"loads":{"$id":"1","52062":{"$id":"2","ID":52062},"90001":{"$id":"3","ID":90001},"90007":{"$id":"4","ID":90007}}})");
  TransactionFiles tx(link.sftp());
  // 90007 is passed as created by this write and 90001 has no file, so both are written; 52062's
  // existing file is kept byte for byte. Native schedules get mode 02775.
  auto written = write_native_schedules(tx, climate, {90007});
  EXPECT_EQ(written, (std::vector<std::string>{schedule_path(90001), schedule_path(90007)}));
  EXPECT_EQ(slurp(existing), before);
  for (int64_t id : {90001, 90007}) {
    EXPECT_EQ(slurp(sim.local(schedule_path(id))), schedule_blob(id));
    EXPECT_EQ(mode_of(sim.local(schedule_path(id))), 02775u);
  }
  // a load created by this write gets an empty schedule even over an old file
  written = write_native_schedules(tx, climate, {52062});
  EXPECT_EQ(written, std::vector<std::string>{schedule_path(52062)});
  EXPECT_EQ(slurp(existing), schedule_blob(52062));
}

TEST_F(SshLinkTest, MissingScheduleDirectoryIsCreated) {
  Simulator sim({"--owner", "1234:2345"});
  // The schedule folder is removed before connecting, so the write must create it with mode 02775.
  auto dir = sim.local(SCHEDULE_DIR);
  std::filesystem::remove_all(dir);
  Link link = open(sim);
  json::Value climate = json::parse(R"({"loads":{"52062":{"ID":52062}}})");
  TransactionFiles tx(link.sftp());
  EXPECT_EQ(write_native_schedules(tx, climate, {}), std::vector<std::string>{schedule_path(52062)});
  EXPECT_EQ(mode_of(dir), 02775u);

  // the clone engine's variant also takes the owner of /user/Data
  std::filesystem::remove_all(dir);
  // Returns true when it creates the folder and false when the folder already exists.
  EXPECT_TRUE(ensure_schedule_dir(link.sftp(), true));
  EXPECT_FALSE(ensure_schedule_dir(link.sftp(), true));
  EXPECT_EQ(mode_of(dir), 02775u);
  if (geteuid() == 0) {
    EXPECT_EQ(stat_of(dir).st_uid, 1234u);
  }
}

TEST_F(SshLinkTest, CloneSchedulesFromTheProcessorsTemplate) {
  Simulator sim;
  Link link = open(sim);
  // a broken schedule file listed first is passed over
  testing::spit(sim.local(SCHEDULE_DIR) / "ClimateScheduler_1.dat", "{broken");
  auto tmpl = read_schedule_template(link.sftp());
  ASSERT_TRUE(tmpl.has_value());
  EXPECT_EQ(tmpl->find("associatedLoadID")->as_int(), 52062);

  TransactionFiles tx(link.sftp());
  // The returned paths follow the order of the ids given. Each file is schedule_blob of its id
  // built from the template.
  auto paths = upload_schedules(tx, {90001, 90008}, tmpl);
  EXPECT_EQ(paths, (std::vector<std::string>{schedule_path(90001), schedule_path(90008)}));
  std::string blob = slurp(sim.local(schedule_path(90008)));
  EXPECT_EQ(blob, schedule_blob(90008, tmpl));
  EXPECT_NE(blob.find("\"90009\": {"), std::string::npos);
  // Cloned schedules are written with mode 0664, unlike the 02775 of the native ones.
  EXPECT_EQ(mode_of(sim.local(schedule_path(90008))), 0664u);

  std::filesystem::remove_all(sim.local(SCHEDULE_DIR));
  // Without the schedule folder there is no template, and the result is empty rather than an
  // exception.
  EXPECT_FALSE(read_schedule_template(link.sftp()).has_value());
}

}  // namespace
}  // namespace klimora::controller
