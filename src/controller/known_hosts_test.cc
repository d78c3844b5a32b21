#include "controller/known_hosts.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "common/platform.h"

#include "testing/test_support.h"

namespace klimora::controller {
namespace {

TEST(KnownHosts, FirstKeyRecordedSameKeyMatchesOtherKeyRefused) {
  testing::TempDir dir;
  KnownHosts store(dir.path() / "known_hosts");
  HostKey a{"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABAAABAQC1"};
  HostKey b{"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABAAABAQC2"};
  HostKey c{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAI"};
  EXPECT_EQ(store.check("10.0.0.5", a), HostKeyVerdict::Recorded);
  EXPECT_EQ(store.check("10.0.0.5", a), HostKeyVerdict::Matches);
  EXPECT_EQ(store.check("10.0.0.5", b), HostKeyVerdict::Changed);
  EXPECT_EQ(store.check("10.0.0.5", c), HostKeyVerdict::Changed);
  // another port is another host
  EXPECT_EQ(store.check("[10.0.0.5]:2222", b), HostKeyVerdict::Recorded);
  // a changed key is never recorded over the old one
  EXPECT_EQ(store.find("10.0.0.5"), a);
  EXPECT_EQ(testing::slurp(store.file()),
            "10.0.0.5 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC1\n"
            "[10.0.0.5]:2222 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC2\n");
}

TEST(KnownHosts, RemovingTheLineAcceptsTheNewKey) {
  testing::TempDir dir;
  KnownHosts store(dir.path() / "known_hosts");
  HostKey a{"ssh-rsa", "AAAA1"}, b{"ssh-rsa", "AAAA2"};
  store.check("10.0.0.5", a);
  store.check("10.0.0.6", a);
  ASSERT_EQ(store.check("10.0.0.5", b), HostKeyVerdict::Changed);
  testing::spit(store.file(), "# edited by hand\n10.0.0.6 ssh-rsa AAAA1\n");
  EXPECT_EQ(store.check("10.0.0.5", b), HostKeyVerdict::Recorded);
  EXPECT_EQ(store.check("10.0.0.6", a), HostKeyVerdict::Matches);
}

TEST(KnownHosts, HostIds) {
  EXPECT_EQ(known_host_id({"10.0.0.5", 22}), "10.0.0.5");
  EXPECT_EQ(known_host_id({"CP4.Local", 22}), "cp4.local");
  EXPECT_EQ(known_host_id({"127.0.0.1", 23001}), "[127.0.0.1]:23001");
  EXPECT_EQ(known_host_id({"::1", 22}), "::1");
}

TEST(KnownHosts, ChangedKeyMessageNamesRealPortFileAndLine) {
  std::string m = changed_key_message({"127.0.0.1", 23001}, "/opt/klimora/known_hosts");
  EXPECT_NE(m.find("127.0.0.1:23001"), std::string::npos);
  EXPECT_NE(m.find("/opt/klimora/known_hosts"), std::string::npos);
  EXPECT_NE(m.find("[127.0.0.1]:23001 开头的那一行"), std::string::npos);
  EXPECT_EQ(m.find(":22 "), std::string::npos);
}

// The environment, on both systems (Windows has no setenv).
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

TEST(KnownHosts, DefaultPathIsInTheProgramDirectory) {
  set_env("KLIMORA_KNOWN_HOSTS", "/tmp/somewhere/kh");  // no longer read
  auto exe = common::path_from_utf8(common::executable_path());
  EXPECT_EQ(default_known_hosts_path(), exe.parent_path() / KNOWN_HOSTS_FILE);
  unset_env("KLIMORA_KNOWN_HOSTS");
}

TEST(KnownHosts, ANamedFileWinsOverTheProgramFolder) {
  using common::path_from_utf8;
  EXPECT_EQ(known_hosts_path(std::string("/srv/密钥/kh"), "/opt/klimora"), path_from_utf8("/srv/密钥/kh"));
  EXPECT_EQ(known_hosts_path(std::nullopt, "/opt/安装"), path_from_utf8("/opt/安装") / KNOWN_HOSTS_FILE);
}

}  // namespace
}  // namespace klimora::controller
