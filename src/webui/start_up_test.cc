#include "webui/start_up.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/process.h"

namespace klimora::webui {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    root = fs::temp_directory_path() / ("klimora-start-up-" + std::to_string(common::process_id()));
    fs::remove_all(root);
    fs::create_directories(root / "app" / "webui");
    fs::create_directories(root / "app" / "templates" / "bacnet-native");
    std::ofstream(root / "app" / "webui" / "index.html") << "<html>";
    std::ofstream(root / "app" / "templates" / "bacnet-native" / "template.json") << "{}";
    std::ofstream(root / "a file") << "";
  }
  ~Folder() { fs::remove_all(root); }
  std::string at(const fs::path& rel) const { return common::utf8_of(root / rel); }
  fs::path root;
};

bool says(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The console's first words name what the operator must do: unpack the
// whole folder, or move it where it can be written.
TEST(StartUp, AFolderNotWholeOrNotWritableIsSaidAtOnce) {
  Folder f;
  EXPECT_TRUE(start_up_problems({f.at("app"), f.at("app")}).empty());

  fs::remove(f.root / "app" / "webui" / "index.html");
  auto lines = start_up_problems({f.at("app"), f.at("app")});
  EXPECT_TRUE(says(lines, "缺少随工具发布的文件：webui/index.html")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(says(lines, "请把下载的压缩包整个解压到一个文件夹"));
  EXPECT_FALSE(says(lines, "不能写入"));

  // A folder in which no file can be made (here: one that is a file).
  const std::string blocked = f.at(fs::path("a file") / "app");
  lines = start_up_problems({blocked, f.at("app")});
  EXPECT_TRUE(says(lines, "这个文件夹不能写入：" + blocked)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(says(lines, "请把整个文件夹移到能写入的地方"));
  EXPECT_FALSE(says(lines, "缺少随工具发布的文件：templates"));
  // Nothing was left behind by the probe.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "app"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace klimora::webui
