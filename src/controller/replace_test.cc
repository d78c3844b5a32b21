#include "controller/replace.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fault_stream.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "testing/test_support.h"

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
  ReplaceReport r = replace_files(*sftp, files, nullptr, [&](TransactionFiles& tx) {
    ran = true;
    tx.write(dir / "no such folder/s.dat", "x");  // refused once the files are written
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failed, files.size());
  EXPECT_FALSE(r.cause.empty());
  EXPECT_EQ(r.states, (std::vector<FileState>{FileState::PutBack, FileState::PutBack}));
  for (const auto& f : files) EXPECT_EQ(slurp(f.path), f.original);
}

// Two documents, then four schedule files through the step after them: two
// overwrite the customer's files, two are new. A fault at any point of the
// schedules leaves every document and every schedule file as before, byte
// for byte, and no file the run created.
TEST(ReplaceFiles, SchedulesAreCoveredByTheTransaction) {
  using S = FileState;
  const S R = S::Replaced, P = S::PutBack, N = S::NotPutBack, U = S::Untouched;
  struct ScheduleCase {
    const char* name;
    t::FaultRule rule;
    bool ok;
    std::vector<FileState> extras;  // states of the schedule files noted, in order
    bool fresh_link = true;
  };
  // Cuts the link at the first data written into S2.dat, after its open has
  // already emptied it.
  auto cut_writing_s2 = [] {
    auto opens = std::make_shared<int>(0);
    return t::FaultRule([opens](const t::SftpRequest& r) {
      if (r.type == t::FXP_OPEN && !r.paths.empty() && r.paths.back().ends_with("S2.dat")) ++*opens;
      return r.type == t::FXP_WRITE && *opens == 2 ? Fault::Cut : Fault::Pass;
    });
  };
  // Each schedule file is opened twice: once to read it, before the
  // documents change, once to write it, after them.
  const std::vector<ScheduleCase> cases = {
      {"all written", nullptr, true, {R, R, R, R}},
      {"new schedule refused", fault_at(t::FXP_OPEN, "S4.dat", 1, Fault::Refuse), false, {P, P, P, P}},
      {"overwrite refused", fault_at(t::FXP_OPEN, "S2.dat", 1, Fault::Refuse), false, {P, P, U, U}},
      {"cut at a new schedule", fault_at(t::FXP_OPEN, "S3.dat", 1, Fault::Cut), false, {P, P, P, U}},
      // Every schedule file is read before any document changes: nothing to put back.
      {"cut while reading before an overwrite", fault_at(t::FXP_OPEN, "S2.dat", 0, Fault::Cut), false, {}},
      {"cut mid-write of an overwrite", cut_writing_s2(), false, {P, P, U, U}},
      {"cut and no fresh link", fault_at(t::FXP_OPEN, "S4.dat", 1, Fault::Cut), false, {N, N, N, N}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "sched");
    std::vector<Replacement> files;
    for (const char* name : {"A.cfg", "B.cfg"}) {
      Replacement r{dir / name, std::string("new ") + name, std::string("old ") + name};
      spit(r.path, r.original);
      files.push_back(r);
    }
    const std::vector<std::string> schedules = {dir / "sched/S1.dat", dir / "sched/S2.dat", dir / "sched/S3.dat",
                                                dir / "sched/S4.dat"};
    spit(schedules[0], "customer's events 1");
    spit(schedules[1], "customer's events 2");
    auto sftp = faulty_sftp(c.rule);
    FreshLink fresh = [&](const std::function<void(SftpClient&)>& fn) {
      if (!c.fresh_link) throw LinkError(LinkErrorKind::Other, "unreachable");
      auto s = local_sftp();
      fn(*s);
    };
    ReplaceReport r = replace_files(*sftp, files, fresh, [&](TransactionFiles& tx) {
      for (const auto& path : schedules) tx.write(path, "empty schedule of " + path);
    });
    EXPECT_EQ(r.ok, c.ok) << r.cause;
    std::vector<FileState> extras;
    for (const auto& e : r.extras) extras.push_back(e.state);
    EXPECT_EQ(extras, c.extras);
    for (size_t i = 0; i < r.extras.size(); ++i) EXPECT_EQ(r.extras[i].created, i >= 2) << r.extras[i].path;
    if (c.ok) {
      for (const auto& path : schedules) EXPECT_EQ(slurp(path), "empty schedule of " + path);
      EXPECT_FALSE(all_as_before(r));
      continue;
    }
    EXPECT_EQ(r.failed, files.size());
    EXPECT_EQ(all_as_before(r), c.fresh_link);
    if (!c.fresh_link) {
      EXPECT_NE(states_text(r, {"A.cfg", "B.cfg"}).find("计划文件没能改回"), std::string::npos);
      continue;
    }
    for (const auto& f : files) EXPECT_EQ(slurp(f.path), f.original);
    EXPECT_EQ(slurp(schedules[0]), "customer's events 1");
    EXPECT_EQ(slurp(schedules[1]), "customer's events 2");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / "sched")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"S1.dat", "S2.dat"}));
  }
}

// A schedule file the step removes is put back with its bytes; the
// operator's text names few files and counts many.
TEST(ReplaceFiles, RemovedSchedulesComeBackAndManyAreCounted) {
  TempDir dir;
  Replacement doc{dir / "A.cfg", "new", "old"};
  spit(doc.path, doc.original);
  spit(dir / "gone.dat", "events");
  auto sftp = local_sftp();
  ReplaceReport r = replace_files(*sftp, {doc}, nullptr, [&](TransactionFiles& tx) {
    EXPECT_TRUE(tx.remove(dir / "gone.dat"));
    EXPECT_FALSE(tx.remove(dir / "never.dat"));
    for (int i = 0; i < 5; ++i) tx.write(dir / ("new" + std::to_string(i) + ".dat"), "x");
    tx.write(dir / "no such folder/last.dat", "x");  // refused when it is written, after the others
  });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(all_as_before(r));
  EXPECT_EQ(slurp(doc.path), "old");
  EXPECT_EQ(slurp(dir / "gone.dat"), "events");
  EXPECT_EQ(r.extras.size(), 7u);
  EXPECT_TRUE(r.extras[0].removed);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / ("new" + std::to_string(i) + ".dat")));
  const std::string text = schedules_text(r.extras);
  EXPECT_NE(text.find("计划文件已改回原样：gone.dat。"), std::string::npos) << text;
  EXPECT_NE(text.find("这次新建的计划文件已删掉：new0.dat、new1.dat、new2.dat 等 6 个。"), std::string::npos) << text;
}

// The operator's account of a failed write, in English, through the fault
// table's stand-ins: what was put back, what could not be, what was never
// touched, and the one line a run that stops there prints.
TEST(ReplaceFiles, TheAccountOfAFailedWriteReadsInEnglish) {
  common::LangScope en(common::Lang::en);
  const std::string NOT_PUT_BACK =
      "Could not be put back (connect again and write once more, or contact the supplier): ";
  struct EnglishCase {
    const char* name;
    t::FaultRule rule;
    bool fresh_link;
    std::string states;
    std::string line_starts;
  };
  const std::vector<EnglishCase> cases = {
      {"rename in and back refused", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Refuse, "", 2), true,
       "Put back as they were: A.cfg, B.cfg. Not touched: C.cfg.",
       "The processor's configuration is as it was before the write; no temporary file was left behind."},
      {"cut and no fresh link", fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Cut), false,
       NOT_PUT_BACK + "A.cfg, B.cfg. Not touched: C.cfg.",
       "The processor holds a mix of new and old files (" + NOT_PUT_BACK + "A.cfg, B.cfg. Not touched: C.cfg.)"},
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
    auto sftp = faulty_sftp(c.rule, NO_POSIX_RENAME);
    FreshLink fresh = [&](const std::function<void(SftpClient&)>& fn) {
      if (!c.fresh_link) throw LinkError(LinkErrorKind::Other, "unreachable");
      auto s = local_sftp();
      fn(*s);
    };
    const ReplaceReport r = replace_files(*sftp, files, fresh);
    ASSERT_FALSE(r.ok);
    const std::vector<std::string> names = {"A.cfg", "B.cfg", "C.cfg"};
    EXPECT_EQ(states_message(r, names).text(), c.states);
    const std::string line = processor_state_message(r, names).text();
    EXPECT_EQ(line.rfind(c.line_starts, 0), 0u) << line;
    // The same report in Chinese, as before.
    EXPECT_EQ(states_message(r, names).render(common::Lang::zh).find("Not touched"), std::string::npos);
  }

  // Schedule files: few named, many counted.
  TempDir dir;
  Replacement doc{dir / "A.cfg", "new", "old"};
  spit(doc.path, doc.original);
  spit(dir / "gone.dat", "events");
  auto sftp = local_sftp();
  const ReplaceReport r = replace_files(*sftp, {doc}, nullptr, [&](TransactionFiles& tx) {
    tx.remove(dir / "gone.dat");
    for (int i = 0; i < 5; ++i) tx.write(dir / ("new" + std::to_string(i) + ".dat"), "x");
    tx.write(dir / "no such folder/last.dat", "x");
  });
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(states_message(r, {"A.cfg"}).text(),
            "Put back as they were: A.cfg. Schedule files put back as they were: gone.dat. Schedule files this "
            "write created, removed again: new0.dat, new1.dat, new2.dat and others (6 in all).");
}

// The step's changes are known, and their files read, before any document
// changes: a step that fails there leaves every file untouched.
TEST(ReplaceFiles, AStepThatFailsBeforeTheDocumentsTouchesNothing) {
  TempDir dir;
  Replacement doc{dir / "A.cfg", "new", "old"};
  spit(doc.path, doc.original);
  auto sftp = local_sftp();
  ReplaceReport r = replace_files(*sftp, {doc}, nullptr, [&](TransactionFiles& tx) {
    tx.write(dir / "s.dat", "x");
    throw SftpError(SftpStatus::PermissionDenied, "listing refused");
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.cause, "listing refused");
  EXPECT_EQ(r.states, std::vector<FileState>{FileState::Untouched});
  EXPECT_TRUE(all_as_before(r));
  EXPECT_EQ(slurp(doc.path), "old");
  EXPECT_FALSE(fs::exists(dir / "s.dat"));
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

// The verdict "as before" and the operator's line over every state a
// document or a schedule file can end in: a file that could not be put back,
// or still holds the new bytes, is never told as unchanged.
TEST(ReplaceFiles, OnlyFilesPutBackOrUntouchedCountAsBefore) {
  using S = FileState;
  const S R = S::Replaced, P = S::PutBack, U = S::Untouched, N = S::NotPutBack;
  const std::string SAME = "处理器上的配置和写入前一样，没有留下临时文件。";
  const std::string MIXED = "处理器上新旧文件混在一起（";
  const std::string CLEAN = "），没有留下临时文件。";
  const std::string NOT_PUT_BACK = "没能改回（请重新连接后再写一次，或联系供应商）：";
  auto schedule = [](const char* name, bool created, bool removed, S state) {
    return ExtraFile{std::string("/sched/") + name, created, removed, state};
  };
  struct VerdictCase {
    const char* name;
    bool ok;
    std::vector<FileState> states;  // of A.cfg and B.cfg
    std::vector<ExtraFile> extras;
    std::vector<std::string> leftovers;
    bool as_before;
    std::string line;
  };
  const std::vector<VerdictCase> cases = {
      {"all written", true, {R, R}, {schedule("S1.dat", true, false, R)}, {}, false,
       "处理器上已全部是这次写入的新配置，没有留下临时文件。"},
      {"both put back", false, {P, P}, {}, {}, true, SAME},
      {"one put back, one never changed", false, {P, U}, {}, {}, true, SAME},
      {"neither changed", false, {U, U}, {}, {}, true, SAME},
      {"one still new", false, {R, U}, {}, {}, false, MIXED + "已写入新内容：A.cfg。没有动过：B.cfg。" + CLEAN},
      {"the second not put back", false, {P, N}, {}, {}, false,
       MIXED + "已改回原样：A.cfg。" + NOT_PUT_BACK + "B.cfg。" + CLEAN},
      {"the first not put back", false, {N, U}, {}, {}, false,
       MIXED + NOT_PUT_BACK + "A.cfg。没有动过：B.cfg。" + CLEAN},
      {"neither put back", false, {N, N}, {}, {}, false, MIXED + NOT_PUT_BACK + "A.cfg、B.cfg。" + CLEAN},
      {"schedules put back, removed and restored", false, {P, P},
       {schedule("S1.dat", false, false, P), schedule("S2.dat", true, false, P), schedule("S3.dat", false, true, P)},
       {}, true, SAME},
      {"a schedule still new", false, {P, P}, {schedule("S1.dat", false, false, R)}, {}, false,
       MIXED + "已改回原样：A.cfg、B.cfg。计划文件已写入新内容：S1.dat。" + CLEAN},
      {"an overwritten schedule not put back", false, {P, U}, {schedule("S1.dat", false, false, N)}, {}, false,
       MIXED + "已改回原样：A.cfg。没有动过：B.cfg。计划文件没能改回（请用本地备份恢复，或联系供应商）：S1.dat。" + CLEAN},
      {"a removed schedule not put back", false, {P, P}, {schedule("S1.dat", false, true, N)}, {}, false,
       MIXED + "已改回原样：A.cfg、B.cfg。计划文件没能改回（请用本地备份恢复，或联系供应商）：S1.dat。" + CLEAN},
      {"a created schedule not removed", false, {P, P},
       {schedule("S1.dat", false, false, P), schedule("S2.dat", true, false, N)}, {}, false,
       MIXED + "已改回原样：A.cfg、B.cfg。计划文件已改回原样：S1.dat。这次新建的计划文件没能删掉：S2.dat。" + CLEAN},
      {"put back with a copy left", false, {P, U}, {}, {"/cfg/A.cfg.wbtmp"}, true,
       "处理器上的配置和写入前一样，留下了临时文件：A.cfg.wbtmp。"},
      {"not put back with a copy left", false, {N, U}, {}, {"/cfg/A.cfg.wbold"}, false,
       MIXED + NOT_PUT_BACK + "A.cfg。没有动过：B.cfg。），留下了临时文件：A.cfg.wbold。"},
  };
  const std::vector<std::string> names = {"A.cfg", "B.cfg"};
  std::set<FileState> documents_seen, schedules_seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceReport r;
    r.ok = c.ok;
    r.states = c.states;
    r.extras = c.extras;
    r.leftovers = c.leftovers;
    if (!c.ok) r.failed = 1;
    EXPECT_EQ(all_as_before(r), c.as_before);
    EXPECT_EQ(processor_state_text(r, names), c.line);
    documents_seen.insert(c.states.begin(), c.states.end());
    for (const auto& e : c.extras) schedules_seen.insert(e.state);
  }
  // Every state a document ends in, and every one the put-back gives a schedule file.
  EXPECT_EQ(documents_seen, (std::set<FileState>{R, P, U, N}));
  EXPECT_EQ(schedules_seen, (std::set<FileState>{R, P, N}));

  // The same verdict for a real transaction whose put-back could not reach
  // the processor: the second document is missing, its bytes wait aside.
  TempDir dir;
  std::vector<Replacement> files;
  for (const char* name : {"A.cfg", "B.cfg"}) {
    Replacement f{dir / name, std::string("new ") + name, std::string("old ") + name};
    spit(f.path, f.original);
    files.push_back(f);
  }
  auto sftp = faulty_sftp(fault_at(t::FXP_RENAME, "/B.cfg", 0, Fault::Cut), NO_POSIX_RENAME);
  FreshLink none = [](const std::function<void(SftpClient&)>&) { throw LinkError(LinkErrorKind::Other, "unreachable"); };
  ReplaceReport r = replace_files(*sftp, files, none);
  EXPECT_EQ(r.states, (std::vector<FileState>{N, N}));
  EXPECT_FALSE(all_as_before(r));
  EXPECT_EQ(processor_state_text(r, names).rfind(MIXED + NOT_PUT_BACK + "A.cfg、B.cfg。", 0), 0u)
      << processor_state_text(r, names);
}

}  // namespace
}  // namespace klimora::controller
