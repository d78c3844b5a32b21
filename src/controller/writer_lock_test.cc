/*
 * Checks the writer lock in a temporary program folder. Three spellings of one processor share a
 * lock, while other ports and other hosts lock on their own. Releasing the first lock lets a new
 * writer in, and lock names come out as portable file names. A lock folder blocked by a file
 * raises a plain runtime_error, not WriterBusy.
 */
#include "controller/writer_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/files.h"
#include "common/process.h"
#include "testing/test_support.h"

namespace klimora::controller {
namespace {

// A second writer of the same processor is refused while the first holds
// its lock, and told who that is; once the first is done, it may write.
TEST(WriterLock, OneWriterPerProcessorAndTheSecondLearnsWhoWrites) {
  testing::TempDir app;
  // Held in an optional so that reset() can release the first lock partway through the test.
  std::optional<WriterLock> first;
  first.emplace(app.str(), "10.0.0.5");
  const std::string program =
      common::utf8_of(common::path_from_utf8(common::executable_path()).filename());
  for (const char* same : {"10.0.0.5", "10.0.0.5:22", "[10.0.0.5]:22"}) {
    try {
      WriterLock second(app.str(), same);
      ADD_FAILURE() << same << " was not refused";
    } catch (const WriterBusy& e) {
      const std::string text = e.what();
      // The holder is this same process, so the message must show this program's name and process
      // id.
      EXPECT_NE(text.find("另一个 Klimora 程序正在写这台处理器 " + std::string(same) + "（" + program + "，进程 " +
                          std::to_string(common::process_id()) + "，"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("处理器一个字节都没动"), std::string::npos) << text;
    }
  }
  // Other processors are written meanwhile.
  WriterLock other_port(app.str(), "10.0.0.5:2222");
  WriterLock other_host(app.str(), "10.0.0.6");
  // reset runs the destructor, which blanks the note and frees the lock, so the next constructor
  // succeeds.
  first.reset();
  WriterLock again(app.str(), "10.0.0.5");
  EXPECT_THROW(WriterLock(app.str(), "10.0.0.6"), WriterBusy);
}

TEST(WriterLock, LockNamesAreFileNamesEverywhere) {
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5-22.lock"},
      {"10.0.0.5:2222", "10.0.0.5-2222.lock"},
      {"CP4.Local", "cp4.local-22.lock"},
      {"[::1]:2222", "__1-2222.lock"},
      {"fe80::1", "fe80__1-22.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(writer_lock_name(c.host), c.name) << c.host;
}

TEST(WriterLock, AFolderWhereNothingCanBeWrittenIsAFailureNotABusyProcessor) {
  testing::TempDir app;
  // A regular file at the lock folder's path makes create_directories fail.
  testing::spit(app.path() / LOCK_DIR, "a file where the folder should be");
  try {
    WriterLock lock(app.str(), "10.0.0.5");
    ADD_FAILURE() << "locked";
  } catch (const WriterBusy&) {
    ADD_FAILURE() << "reported as busy";
  } catch (const std::runtime_error&) {
  }
}

}  // namespace
}  // namespace klimora::controller
