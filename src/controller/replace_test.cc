#include "controller/replace.h"

#include <gtest/gtest.h>

#include "controller/fault_stream.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/test_support.h"

namespace klimora::controller {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::fault_at;
using testing::faulty_sftp;
using testing::slurp;
using testing::spit;
using testing::TempDir;
namespace t = testing;

const std::vector<std::string> NO_POSIX_RENAME = {"-P", "posix-rename"};

struct Case {
  const char* name;
  t::FaultRule rule;
  std::vector<std::string> server_args;
  bool ok;
  std::vector<FileState> states;
  bool fresh_link = true;
};

// Three files; the faults hit the second one's replacement (or the step
// after the files). Whatever happens, every file is present with its old or
// its new bytes, and the report says which.
TEST(ReplaceFiles, EveryFaultLeavesWholeFilesAndTrueStates) {
  using S = FileState;
  const S R = S::Replaced, P = S::PutBack, U = S::Untouched, N = S::NotPutBack;
  const std::vector<Case> cases = {
      {"plain", nullptr, {}, true, {R, R, R}},
      {"plain renames", nullptr, NO_POSIX_RENAME, true, {R, R, R}},
      {"posix-rename refused", fault_at(t::FXP_EXTENDED, "B.cfg", 0, Fault::Refuse, "posix-rename@openssh.com"), {},
       true, {R, R, R}},
      {"aside copy not removed", fault_at(t::FXP_REMOVE, "B.cfg.wbold", 0, Fault::Refuse), NO_POSIX_RENAME, true,
       {R, R, R}},
      {"target missing", fault_at(t::FXP_STAT, "B.cfg", 0, Fault::Refuse), {}, false, {P, U, U}},
      {"temporary file refused", fault_at(t::FXP_OPEN, "B.cfg.wbtmp", 0, Fault::Refuse), {}, false, {P, U, U}},
      {"set aside refused", fault_at(t::FXP_RENAME, "B.cfg.wbold", 0, Fault::Refuse), NO_POSIX_RENAME, false,
       {P, U, U}},
      {"rename in refused", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Refuse), NO_POSIX_RENAME, false, {P, U, U}},
      {"rename in and back refused", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Refuse, "", 2), NO_POSIX_RENAME,
       false, {P, P, U}},
      {"cut at the stat", fault_at(t::FXP_STAT, "B.cfg", 0, Fault::Cut), {}, false, {P, U, U}},
      {"cut at the temporary file", fault_at(t::FXP_OPEN, "B.cfg.wbtmp", 0, Fault::Cut), {}, false, {P, U, U}},
      // The rename may or may not have been done: the file is written back.
      {"cut at the posix-rename", fault_at(t::FXP_EXTENDED, "B.cfg", 0, Fault::Cut, "posix-rename@openssh.com"), {},
       false, {P, P, U}},
      {"cut with the target aside", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Cut), NO_POSIX_RENAME, false,
       {P, P, U}},
      {"cut before the aside copy goes", fault_at(t::FXP_REMOVE, "B.cfg.wbold", 0, Fault::Cut), NO_POSIX_RENAME,
       false, {P, P, U}},
      {"cut and no fresh link", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Cut), NO_POSIX_RENAME, false, {N, N, U},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<Replacement> files;
    for (const char* name : {"A.cfg", "B.cfg", "C.cfg"}) {
      Replacement r{dir / name, std::string("new ") + name, std::string("old ") + name};
      spit(r.path, r.original);
      files.push_back(r);
    }
    auto sftp = faulty_sftp(c.rule, c.server_args);
    int fresh_opened = 0;
    FreshLink fresh = [&](const std::function<void(SftpClient&)>& fn) {
      ++fresh_opened;
      if (!c.fresh_link) throw LinkError(LinkErrorKind::Other, "unreachable");
      auto s = local_sftp();
      fn(*s);
    };
    ReplaceReport r = replace_files(*sftp, files, fresh);
    EXPECT_EQ(r.ok, c.ok) << r.cause;
    EXPECT_EQ(r.states, c.states);
    if (!c.ok) {
      EXPECT_EQ(r.failed, 1u);
      EXPECT_FALSE(r.cause.empty());
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      switch (r.states[i]) {
        case FileState::Replaced: EXPECT_EQ(slurp(f.path), f.bytes) << f.path; break;
        case FileState::PutBack:
        case FileState::Untouched: EXPECT_EQ(slurp(f.path), f.original) << f.path; break;
        case FileState::NotPutBack:
          EXPECT_TRUE(!fs::exists(f.path) || slurp(f.path) != f.original) << f.path;
          break;
      }
    }
    if (c.fresh_link) {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        std::string n = e.path().filename().string();
        bool known_leftover = std::string(c.name) == "aside copy not removed" && n == "B.cfg.wbold";
        EXPECT_TRUE(n.size() == 5 || known_leftover) << "left behind: " << n;
      }
    } else {
      // Nothing could be put back: the old bytes of the missing file wait aside.
      EXPECT_FALSE(fs::exists(files[1].path));
      EXPECT_EQ(slurp(files[1].path + ASIDE_SUFFIX), files[1].original);
      EXPECT_EQ(slurp(files[1].path + TEMP_SUFFIX), files[1].bytes);
    }
  }
}

TEST(ReplaceFiles, AFailingStepAfterTheFilesPutsThemAllBack) {
  TempDir dir;
  std::vector<Replacement> files;
  for (const char* name : {"A.cfg", "B.cfg"}) {
    Replacement r{dir / name, std::string("new ") + name, std::string("old ") + name};
    spit(r.path, r.original);
    files.push_back(r);
  }
  auto sftp = local_sftp();
  bool ran = false;
  ReplaceReport r = replace_files(*sftp, files, nullptr, [&](SftpClient&) {
    ran = true;
    throw SftpError(SftpStatus::PermissionDenied, "schedule refused");
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failed, files.size());
  EXPECT_EQ(r.cause, "schedule refused");
  EXPECT_EQ(r.states, (std::vector<FileState>{FileState::PutBack, FileState::PutBack}));
  for (const auto& f : files) EXPECT_EQ(slurp(f.path), f.original);
}

TEST(ReplaceFiles, AStaleAsideCopyIsNeverReusedOrRemoved) {
  TempDir dir;
  Replacement f{dir / "D.cfg", "new", "old"};
  spit(f.path, f.original);
  spit(f.path + ASIDE_SUFFIX, "someone's copy");
  PipeStream::Options o;
  o.args = NO_POSIX_RENAME;
  auto sftp = local_sftp(o);
  ReplaceReport r = replace_files(*sftp, {f}, nullptr);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(slurp(f.path), "new");
  EXPECT_EQ(slurp(f.path + ASIDE_SUFFIX), "someone's copy");
  EXPECT_FALSE(fs::exists(f.path + ASIDE_SUFFIX + ".1"));
}

}  // namespace
}  // namespace klimora::controller
