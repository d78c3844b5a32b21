/*
 * Runs the known-hosts store against real files, each test on its own path under a temporary
 * directory. The tests check that a first key is recorded, that the same key matches, and that a
 * different key is refused without being written. Hand-edited files are either read or refused as
 * Unreadable, and in every case the file is left as it was. Host ids, the two refusal texts in
 * both languages, and the choice of the file's path are checked as well.
 */
#include "controller/known_hosts.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "common/files.h"
#include "common/process.h"

#include "testing/test_support.h"

namespace klimora::controller {
namespace {

TEST(KnownHosts, FirstKeyRecordedSameKeyMatchesOtherKeyRefused) {
  testing::TempDir dir;
  KnownHosts store(dir.path() / "known_hosts");
  // b differs from a only in its last character, and c differs in type too. HostKey compares type
  // and base64 together, so both b and c count as Changed.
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
  // Only two lines: the Changed verdicts appended nothing, and the port-2222 id got a line of its
  // own.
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

// Files as a text editor leaves them. A key is found past a byte-order mark
// and Windows line ends; a line naming the host that cannot be read refuses
// the host instead of trusting its key anew, and leaves the file as it was.
TEST(KnownHosts, EditedFilesAreReadOrRefusedNeverTrustedAnew) {
  // The two keys differ only in their last character, so a readable line gives Matches for a and
  // Changed for b.
  const HostKey a{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIa"};
  const HostKey b{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIb"};
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string file;
    HostKeyVerdict for_a;  // the host 10.0.0.5 showing key a
    HostKeyVerdict for_b;  // ... showing key b
  };
  const std::string line = "10.0.0.5 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIa";
  // A mark, then each character followed by a zero byte, the way little-endian UTF-16 stores ASCII
  // text.
  const std::string utf16 = [&] {
    std::string out = "\xFF\xFE";
    for (char c : line + "\r\n") out += std::string{c, '\0'};
    return out;
  }();
  // The mark is dropped only at the file's start, so in the middle it makes the line not plain
  // text, and dropping it leaves the word 10.0.0.5. A line with two words is not taken as an entry
  // and falls into the same scan. The non-breaking space is split apart by the spaced copy. In the
  // last case, the first readable entry returns before the marked line is reached.
  const Case cases[] = {
      {"a mark before the first line", bom + line + "\r\n", HostKeyVerdict::Matches, HostKeyVerdict::Changed},
      {"Windows line ends", "# mine\r\n" + line + "\r\n", HostKeyVerdict::Matches, HostKeyVerdict::Changed},
      {"one line of several names", "cp4," + line + "\n", HostKeyVerdict::Matches, HostKeyVerdict::Changed},
      {"a mark in the middle of the file", "10.0.0.6 ssh-rsa AAAA\n" + bom + line + "\n", HostKeyVerdict::Unreadable,
       HostKeyVerdict::Unreadable},
      {"saved as UTF-16", utf16, HostKeyVerdict::Unreadable, HostKeyVerdict::Unreadable},
      {"a key cut short", "10.0.0.5 ssh-ed25519\n", HostKeyVerdict::Unreadable, HostKeyVerdict::Unreadable},
      {"a non-breaking space", "10.0.0.5\xC2\xA0ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIa\n",
       HostKeyVerdict::Unreadable, HostKeyVerdict::Unreadable},
      {"a readable line first", line + "\n" + bom + "10.0.0.5 junk\n", HostKeyVerdict::Matches,
       HostKeyVerdict::Changed},
  };
  for (const Case& c : cases) {
    for (const auto& [key, want] : {std::pair{a, c.for_a}, std::pair{b, c.for_b}}) {
      testing::TempDir dir;
      KnownHosts store(dir.path() / "known_hosts");
      testing::spit(store.file(), c.file);
      EXPECT_EQ(store.check("10.0.0.5", key), want) << c.what;
      // Matches, Changed and Unreadable all leave the file byte for byte as it was written.
      EXPECT_EQ(testing::slurp(store.file()), c.file) << c.what;
      // Another host is not held back by a line that does not name it.
      EXPECT_EQ(store.check("10.0.0.7", a), HostKeyVerdict::Recorded) << c.what;
    }
  }
}

TEST(KnownHosts, ALineAddedAfterALastLineWithoutItsEndStandsOnItsOwn) {
  testing::TempDir dir;
  KnownHosts store(dir.path() / "known_hosts");
  testing::spit(store.file(), "10.0.0.5 ssh-rsa AAAA1");
  EXPECT_EQ(store.check("10.0.0.6", {"ssh-rsa", "AAAA2"}), HostKeyVerdict::Recorded);
  EXPECT_EQ(testing::slurp(store.file()), "10.0.0.5 ssh-rsa AAAA1\n10.0.0.6 ssh-rsa AAAA2\n");
  EXPECT_EQ(store.check("10.0.0.5", {"ssh-rsa", "AAAA1"}), HostKeyVerdict::Matches);
}

TEST(KnownHosts, UnreadableMessageNamesTheFileAndTheLine) {
  std::string m = unreadable_key_message({"127.0.0.1", 23001}, "/opt/klimora/known_hosts");
  EXPECT_NE(m.find("127.0.0.1:23001"), std::string::npos);
  EXPECT_NE(m.find("/opt/klimora/known_hosts"), std::string::npos);
  // With no LangScope in force, these expected substrings are in the Chinese rendering.
  EXPECT_NE(m.find("[127.0.0.1]:23001 的那一行"), std::string::npos);
}

TEST(KnownHosts, HostIds) {
  EXPECT_EQ(known_host_id({"10.0.0.5", 22}), "10.0.0.5");
  EXPECT_EQ(known_host_id({"CP4.Local", 22}), "cp4.local");
  EXPECT_EQ(known_host_id({"127.0.0.1", 23001}), "[127.0.0.1]:23001");
  // Only a port other than 22 adds brackets, so the IPv6 "::1" on port 22 stays bare.
  EXPECT_EQ(known_host_id({"::1", 22}), "::1");
}

TEST(KnownHosts, ChangedKeyMessageNamesRealPortFileAndLine) {
  std::string m = changed_key_message({"127.0.0.1", 23001}, "/opt/klimora/known_hosts");
  EXPECT_NE(m.find("127.0.0.1:23001"), std::string::npos);
  EXPECT_NE(m.find("/opt/klimora/known_hosts"), std::string::npos);
  EXPECT_NE(m.find("[127.0.0.1]:23001 开头的那一行"), std::string::npos);
  // The message names the real port, never a default ":22".
  EXPECT_EQ(m.find(":22 "), std::string::npos);
}

// Both refusals in English name the processor, the file and the line to delete.
TEST(KnownHosts, RefusalsReadInEnglish) {
  common::LangScope en(common::Lang::en);
  const std::string changed = changed_key_message({"127.0.0.1", 23001}, "/opt/klimora/known_hosts");
  // rfind at position 0 returning 0 means the text starts with this sentence.
  EXPECT_EQ(changed.rfind("The host key of processor 127.0.0.1:23001 differs from the one recorded", 0), 0u) << changed;
  EXPECT_NE(changed.find("open /opt/klimora/known_hosts in Notepad, delete the line that starts with "
                         "[127.0.0.1]:23001, save it"),
            std::string::npos)
      << changed;
  const std::string unreadable = unreadable_key_message({"127.0.0.1", 23001}, "/opt/klimora/known_hosts");
  EXPECT_EQ(unreadable.rfind("The line for processor 127.0.0.1:23001 in /opt/klimora/known_hosts cannot be read", 0),
            0u)
      << unreadable;
  EXPECT_NE(unreadable.find("delete the line that contains [127.0.0.1]:23001"), std::string::npos) << unreadable;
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
  // An empty value removes the variable under the Windows runtime.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

TEST(KnownHosts, DefaultPathIsInTheProgramDirectory) {
  // Set only to show that the default path does not follow it; the result must still be the
  // executable's folder.
  set_env("KLIMORA_KNOWN_HOSTS", "/tmp/somewhere/kh");  // no longer read
  auto exe = common::path_from_utf8(common::executable_path());
  EXPECT_EQ(default_known_hosts_path(), exe.parent_path() / KNOWN_HOSTS_FILE);
  unset_env("KLIMORA_KNOWN_HOSTS");
}

TEST(KnownHosts, ANamedFileWinsOverTheProgramFolder) {
  using common::path_from_utf8;
  // Non-ASCII parts check that the UTF-8 text becomes the same path on each side.
  EXPECT_EQ(known_hosts_path(std::string("/srv/密钥/kh"), "/opt/klimora"), path_from_utf8("/srv/密钥/kh"));
  EXPECT_EQ(known_hosts_path(std::nullopt, "/opt/安装"), path_from_utf8("/opt/安装") / KNOWN_HOSTS_FILE);
}

}  // namespace
}  // namespace klimora::controller
