/*
 * Tests the write journal against a processor kept in a local folder, whose files the tests set,
 * spoil and read directly. Each test builds a Site, has replace_files write it with WRITER as the
 * journal's writer, and cuts or refuses one SFTP request through a fault rule. A second link,
 * opened without faults, then runs settle_journal. The tests check that the processor ends all old
 * or all new, that no copy or journal folder is left, and what the settlement says. Outside the
 * English test, only fragments of the rendered text are matched.
 */
#include "controller/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "testing/fault_stream.h"
#include "testing/stand_in.h"

namespace klimora::controller {
namespace {

namespace fs = std::filesystem;
namespace t = testing;
using t::Fault;
using t::fault_at;

// OVERWRITTEN already holds the customer's bytes, so the journal keeps them in old.bin; CREATED
// holds none, so putting it back means removing it.
const std::string OVERWRITTEN = std::string(SCHEDULE_DIR) + "/ClimateScheduler_7.dat";
const std::string CREATED = std::string(SCHEDULE_DIR) + "/ClimateScheduler_9.dat";

// A processor with the four documents and one schedule file of the
// customer's; the write replaces the documents, overwrites that schedule
// and creates another.
struct Site {
  t::StandIn proc{false};
  std::vector<Replacement> files;

  // Each document's new bytes are "new <name>" and its original is "old <name>", so every file's
  // state can be read from its bytes; the originals are what the processor starts with.
  Site() {
    std::map<std::string, std::string> before;
    for (const auto& f : CONFIG_FILES) {
      files.push_back({f.path, std::string("new ") + f.name, std::string("old ") + f.name});
      before[f.path] = files.back().original;
    }
    before[OVERWRITTEN] = "customer's events";
    proc.set_files(before);
  }
  // The schedule files the transaction writes after the documents: one overwrite and one creation,
  // both given mode 02775.
  void after(TransactionFiles& tx) const {
    tx.write(OVERWRITTEN, "empty schedule 7", 02775);
    tx.write(CREATED, "empty schedule 9", 02775);
  }
  std::unique_ptr<SftpClient> link(t::FaultRule rule = nullptr) {
    // Clears the rules of the links opened so far and appends `rule` for the link opened next, so
    // a fault hits only this link and a later link runs clean.
    proc.rules.assign(proc.opened, nullptr);
    proc.rules.push_back(std::move(rule));
    auto transport = proc.open_transport("cp", "admin", "", std::nullopt);
    return proc.open_files(*transport);
  }
  // all_old and all_new can both be false on a mixed processor; the tests require exactly one of
  // them after every settlement.
  bool all_old() const {
    for (const auto& f : files)
      if (proc.read(f.path) != f.original) return false;
    return proc.read(OVERWRITTEN) == "customer's events" && !proc.has(CREATED);
  }
  bool all_new() const {
    for (const auto& f : files)
      if (proc.read(f.path) != f.bytes) return false;
    return proc.read(OVERWRITTEN) == "empty schedule 7" && proc.read(CREATED) == "empty schedule 9";
  }
  // Copies and journal folders left anywhere on the processor.
  std::vector<std::string> leftovers() const {
    // Walks the whole processor tree, so a temporary copy, a renamed-away old copy or the journal
    // folder is found wherever it was left; an empty result means nothing was left.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(proc.root.path())) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(TEMP_SUFFIX) || n.ends_with(".wbput") || n.find(".wbold") != std::string::npos ||
          n == ".klimora-journal")
        out.push_back(e.path().string());
    }
    return out;
  }
};

// The first data written on the link (the journal's old bytes come first).
t::FaultRule first_write(Fault what) {
  // The flag is shared by every copy of the rule, so only the first FXP_WRITE on the link gets
  // `what`, and every later request passes.
  auto seen = std::make_shared<bool>(false);
  return [what, seen](const t::SftpRequest& r) {
    if (r.type != t::FXP_WRITE || *seen) return Fault::Pass;
    *seen = true;
    return what;
  };
}

const JournalWriter WRITER{"klimora-native", "1.0", "laptop-1", "admin", "2026-12-17 08:00:00"};

// The writer dies at every step of a write (its link cut, no way back to
// the processor); the next connect, from anywhere, settles its journal. The
// processor always ends all old or all new, with nothing left behind, and
// the settlement says which.
TEST(Journal, ADeathAtEveryStepEndsAllOldOrAllNew) {
  // Each case names where the writer dies and what the next connect must find.
  struct Case {
    const char* name;
    t::FaultRule rule;
    bool end_write;  // the writer got as far as ending the journal
    bool all_new;
    Settled outcome;
  };
  const std::string record_temp = std::string(JOURNAL_RECORD) + TEMP_SUFFIX;
  // A cut before the record's rename leaves no record, so the folder is swept (None, all old).
  // Cuts among the documents need a put back. Cuts at the schedules, or before journal.json is
  // removed, still find the record with every document new (Finished). A cut while old.bin is
  // removed comes after the record is gone, so only the folder remains (None, all new). Index 1 on
  // the schedules faults the second open of that path.
  const std::vector<Case> cases = {
      {"before the journal", fault_at(t::FXP_MKDIR, ".klimora-journal", 0, Fault::Cut), false, false, Settled::None},
      {"writing the old bytes", first_write(Fault::Cut), false, false, Settled::None},
      {"writing the record", fault_at(t::FXP_OPEN, "journal.json.wbtmp", 0, Fault::Cut), false, false,
       Settled::None},
      {"committing the record", fault_at(t::FXP_RENAME, "journal.json", 0, Fault::Cut), false, false, Settled::None},
      {"at the first document", fault_at(t::FXP_OPEN, "ClimateSystem.cfg.wbtmp", 0, Fault::Cut), false, false,
       Settled::PutBack},
      {"renaming the first document", fault_at(t::FXP_EXTENDED, "ClimateSystem.cfg", 0, Fault::Cut,
                                               "posix-rename@openssh.com"),
       false, false, Settled::PutBack},
      {"after the first document", fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, Fault::Cut), false, false,
       Settled::PutBack},
      {"after the third document", fault_at(t::FXP_OPEN, "Locations.json.wbtmp", 0, Fault::Cut), false, false,
       Settled::PutBack},
      {"at the first schedule", fault_at(t::FXP_OPEN, "ClimateScheduler_7.dat", 1, Fault::Cut), false, true,
       Settled::Finished},
      {"at the created schedule", fault_at(t::FXP_OPEN, "ClimateScheduler_9.dat", 1, Fault::Cut), false, true,
       Settled::Finished},
      {"before the journal goes", fault_at(t::FXP_REMOVE, "journal.json", 0, Fault::Cut), true, true,
       Settled::Finished},
      {"while the journal goes", fault_at(t::FXP_REMOVE, "old.bin", 0, Fault::Cut), true, true, Settled::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    {
      auto sftp = site.link(c.rule);
      // This link factory always throws, so replace_files cannot reconnect to repair the cut; the
      // journal is the only way back.
      FreshLink none = [](const std::function<void(SftpClient&)>&) {
        throw LinkError(LinkErrorKind::Other, "the writer is gone");
      };
      ReplaceReport r = replace_files(*sftp, site.files, none, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
      if (c.end_write) {
        ASSERT_TRUE(r.ok) << r.cause;
        // The link is already cut, so ending the journal raises, and the journal stays for the
        // next connect.
        EXPECT_THROW(end_write(*sftp), LinkError);
      } else {
        EXPECT_FALSE(r.ok);
      }
    }
    auto again = site.link();
    const Settlement s = settle_journal(*again);
    EXPECT_EQ(s.outcome, c.outcome) << settlement_text(s);
    EXPECT_EQ(site.all_new(), c.all_new);
    // Never mixed: the processor is either all old or all new.
    EXPECT_EQ(site.all_old(), !c.all_new);
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
    // A write cut before any document changed is put back with an empty list, hence the guard.
    // Names are reported without their folder.
    if (s.outcome == Settled::PutBack && !s.put_back.empty()) {
      EXPECT_EQ(s.put_back.front(), "ClimateSystem.cfg") << settlement_text(s);
    }
    if (s.outcome == Settled::Finished) {
      EXPECT_EQ(s.writer.laptop, "laptop-1");
      // Checks a fragment of the text in the default language; a finished write is not rebooted
      // and must not block writing.
      EXPECT_NE(settlement_text(s).find("还没有重启"), std::string::npos);
      EXPECT_FALSE(blocks_writing(s));
    }
  }
}

// A write that goes through leaves its journal until the writer ends it;
// one that fails and puts everything back leaves none; a data folder that
// cannot take the journal refuses the write before any file changes.
TEST(Journal, TheJournalLivesExactlyAsLongAsTheWrite) {
  {
    Site site;
    auto sftp = site.link();
    // A write that goes through reports its journal as still there; only end_write removes it.
    ReplaceReport r = replace_files(*sftp, site.files, nullptr, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
    ASSERT_TRUE(r.ok) << r.cause;
    EXPECT_TRUE(r.journal_left);
    EXPECT_TRUE(site.proc.has(JOURNAL_RECORD));
    end_write(*sftp);
    EXPECT_TRUE(site.all_new());
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
  }
  {
    Site site;
    // Refused, not cut: the link still answers, so replace_files puts everything back itself and
    // removes its journal.
    auto sftp = site.link(fault_at(t::FXP_OPEN, "SystemConfig.cfg.wbtmp", 0, Fault::Refuse));
    ReplaceReport r = replace_files(*sftp, site.files, nullptr, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(all_as_before(r));
    EXPECT_FALSE(r.journal_left);
    EXPECT_TRUE(site.all_old());
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
  }
  // Refusing the journal's folder, or its first data (old.bin), stops the write before any file
  // changes.
  for (auto rule : {fault_at(t::FXP_MKDIR, ".klimora-journal", 0, Fault::Refuse),
                    first_write(Fault::Refuse)}) {
    Site site;
    auto sftp = site.link(rule);
    ReplaceReport r = replace_files(*sftp, site.files, nullptr, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.journal_refused);
    EXPECT_TRUE(all_as_before(r));
    EXPECT_TRUE(site.all_old());
    EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
    EXPECT_NE(journal_refused_text(r.cause).find("一个字节都没动"), std::string::npos);
  }
}

// Leaves the journal of a write cut after its first document.
void leave_half_write(Site& site) {
  // Cut at opening the second document's temporary copy, so ClimateSystem.cfg is already new and
  // the rest are old.
  auto sftp = site.link(fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, Fault::Cut));
  ReplaceReport r = replace_files(*sftp, site.files, nullptr, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
  ASSERT_FALSE(r.ok);
  ASSERT_TRUE(site.proc.has(JOURNAL_RECORD));
}

// A file someone else changed since the writer died is neither old nor new:
// nothing is touched and writing waits, until the operator puts everything
// back or keeps the files as they are.
TEST(Journal, AFileChangedSinceWaitsForTheOperator) {
  struct Case {
    const char* name;
    JournalChoice choice;
    Settled outcome;
  };
  for (const Case& c : {Case{"auto", JournalChoice::Auto, Settled::Conflict},
                        Case{"put back", JournalChoice::PutBack, Settled::PutBack},
                        Case{"keep", JournalChoice::Keep, Settled::Kept}}) {
    SCOPED_TRACE(c.name);
    Site site;
    leave_half_write(site);
    // SYSTEM had not been written yet, so its old bytes are the original; other bytes make it
    // neither old nor new.
    site.proc.write(SYSTEM, "someone else's system");
    auto sftp = site.link();
    const Settlement s = settle_journal(*sftp, c.choice);
    EXPECT_EQ(s.outcome, c.outcome);
    switch (c.outcome) {
      case Settled::Conflict:
        EXPECT_TRUE(blocks_writing(s));
        EXPECT_EQ(s.others, std::vector<std::string>{"SystemConfig.cfg"});
        EXPECT_NE(settlement_text(s).find("SystemConfig.cfg"), std::string::npos);
        // With no choice, nothing is touched: the document already written stays new and the
        // record stays.
        EXPECT_EQ(site.proc.read(CLIMATE), "new ClimateSystem.cfg");
        EXPECT_EQ(site.proc.read(SYSTEM), "someone else's system");
        EXPECT_TRUE(site.proc.has(JOURNAL_RECORD));
        break;
      case Settled::PutBack:
        // Putting back overwrites the other party's SystemConfig.cfg too, since all_old requires
        // its original.
        EXPECT_TRUE(site.all_old());
        EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
        break;
      default:
        // Keep leaves the files as found and removes the journal.
        EXPECT_EQ(site.proc.read(CLIMATE), "new ClimateSystem.cfg");
        EXPECT_EQ(site.proc.read(SYSTEM), "someone else's system");
        EXPECT_EQ(site.leftovers(), std::vector<std::string>{});
        break;
    }
  }
}

// What the next connect says of a write that stopped, in English: put
// back, finished, waiting for the operator, refused.
TEST(Journal, SettlementsReadInEnglish) {
  common::LangScope en(common::Lang::en);
  const std::string WHO = "The last write (klimora-native, computer laptop-1, account admin, 2026-12-17 08:00:00)";
  struct Case {
    const char* name;
    t::FaultRule rule;          // where the writer died
    const char* system_after;   // someone else's SystemConfig.cfg afterwards, if any
    const char* newer_record;   // the record, spoiled afterwards, if any
    std::string said;
  };
  const std::vector<Case> cases = {
      {"put back", fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, Fault::Cut), nullptr, nullptr,
       WHO + " stopped before it finished; the files it changed were put back as they were before it: "
             "ClimateSystem.cfg. The processor's configuration is as it was before the write."},
      {"finished", fault_at(t::FXP_OPEN, "ClimateScheduler_7.dat", 1, Fault::Cut), nullptr, nullptr,
       WHO + " stopped before it finished, but the configuration files are all new; the remaining schedule "
             "files were completed (ClimateScheduler_7.dat, ClimateScheduler_9.dat). The processor now holds "
             "that write's new configuration, but it has not been rebooted; it is loaded after a reboot."},
      {"changed since", fault_at(t::FXP_OPEN, "ClimateScheduler_7.dat", 1, Fault::Cut), "someone else's", nullptr,
       WHO + " stopped before it finished, and these files were changed again since; they are neither as before "
             "nor as after the write: SystemConfig.cfg. This tool touched no file; it will not write this "
             "processor until you decide between \"Put back\" and \"Keep as is\"."},
      {"newer", fault_at(t::FXP_OPEN, "ClimateScheduler_7.dat", 1, Fault::Cut), nullptr, "\"format\":2",
       "The processor holds a write record of this tool that cannot be used (" + std::string(JOURNAL_RECORD) +
           ": a newer version of this tool wrote it (format 2); this version cannot read it). This tool touched "
           "no file and will not write this processor; please contact the supplier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    {
      auto sftp = site.link(c.rule);
      FreshLink none = [](const std::function<void(SftpClient&)>&) {
        throw LinkError(LinkErrorKind::Other, "the writer is gone");
      };
      ReplaceReport r = replace_files(*sftp, site.files, none, [&](TransactionFiles& tx) { site.after(tx); }, &WRITER);
      ASSERT_FALSE(r.ok);
    }
    // The schedule cut leaves every document new, so changing SYSTEM afterwards turns a finished
    // write into a conflict.
    if (c.system_after) site.proc.write(SYSTEM, c.system_after);
    if (c.newer_record) {
      std::string record = site.proc.read(JOURNAL_RECORD);
      const size_t at = record.find("\"format\":1");
      ASSERT_NE(at, std::string::npos);
      // 10 is the length of "\"format\":1", so only the format value is replaced; e.g.
      // "\"format\":2" makes the record newer than this program reads.
      site.proc.write(JOURNAL_RECORD, record.replace(at, 10, c.newer_record));
    }
    auto again = site.link();
    // The whole English sentence is compared, so any change to the wording or to the order of
    // files fails here.
    EXPECT_EQ(settlement_message(settle_journal(*again)).text(), c.said);
  }
  EXPECT_EQ(journal_refused_message("disk full").text(),
            "Before writing, a write record must be saved in the processor's data folder, but it could not be saved "
            "(disk full). Nothing was written this time; not a byte of the processor's configuration changed. Check "
            "whether the processor's storage is full.");
}

// A journal that cannot be trusted is refused whole: nothing is touched,
// writing waits, and the operator learns what was found and where.
TEST(Journal, ADamagedNewerOrForeignJournalIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Site&)> spoil;
    const char* said;
  };
  auto edit_record = [](std::string from, std::string to) {
    return [from, to](Site& site) {
      std::string text = site.proc.read(JOURNAL_RECORD);
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      site.proc.write(JOURNAL_RECORD, text.replace(at, from.size(), to));
    };
  };
  const std::vector<Case> cases = {
      {"not JSON", [](Site& site) { site.proc.write(JOURNAL_RECORD, "{\"format\":1,"); }, "读不懂"},
      {"cut short", [](Site& site) { site.proc.write(JOURNAL_RECORD, "{\"format\":1}"); }, "缺少"},
      {"newer", edit_record("\"format\":1", "\"format\":2"), "更新版本"},
      {"another file", edit_record(CLIMATE, "/etc/passwd"), "/etc/passwd"},
      {"a schedule elsewhere", edit_record(CREATED, "/user/Data/ClimateSchedules/../x.dat"), "x.dat"},
      {"old bytes changed",
       [](Site& site) {
         // Changes one byte of old.bin, so its SHA-256 no longer matches the record.
         std::string old = site.proc.read(std::string(JOURNAL_DIR) + "/old.bin");
         old[0] = 'X';
         site.proc.write(std::string(JOURNAL_DIR) + "/old.bin", old);
       },
       "对不上"},
      {"old bytes missing", [](Site& site) { fs::remove(site.proc.path(std::string(JOURNAL_DIR) + "/old.bin")); },
       "对不上"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    leave_half_write(site);
    c.spoil(site);
    // Snapshots every file and the record, so the checks below prove that settling and the next
    // write changed nothing.
    const auto before = site.proc.files();
    const std::string record = site.proc.read(JOURNAL_RECORD);
    auto sftp = site.link();
    const Settlement s = settle_journal(*sftp);
    EXPECT_EQ(s.outcome, Settled::Refused);
    EXPECT_TRUE(blocks_writing(s));
    const std::string text = settlement_text(s);
    // The refusal names the record's path and what was found there.
    EXPECT_NE(text.find(JOURNAL_RECORD), std::string::npos) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(site.proc.files(), before);
    EXPECT_EQ(site.proc.read(JOURNAL_RECORD), record);
    // A new write is refused while it stays.
    ReplaceReport r = replace_files(*sftp, site.files, nullptr, {}, &WRITER);
    EXPECT_TRUE(r.journal_refused);
    EXPECT_EQ(site.proc.files(), before);
  }
}

}  // namespace
}  // namespace klimora::controller
