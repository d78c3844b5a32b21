// The remembered gateway per processor: the address alone after a failed
// check, the confirmed objects after a check, other processors untouched,
// an unreadable file taken as nothing remembered, and the one file in the
// program directory that a console's old file beside its host keys moves to.
#include "bacnet/gateway_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/process.h"

namespace klimora::bacnet {
namespace {

TEST(GatewayMemory, RememberedPerProcessor) {
  const auto dir = std::filesystem::temp_directory_path() / ("klimora-gw-" + std::to_string(common::process_id()));
  std::filesystem::create_directories(dir);
  const auto file = dir / GATEWAYS_FILE;
  EXPECT_FALSE(recall_gateway(file, "10.0.0.5:22"));

  remember_gateway(file, "10.0.0.5:22", "10.0.0.60", nullptr, "");
  auto r = recall_gateway(file, "10.0.0.5:22");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, "10.0.0.60");
  EXPECT_EQ(r->time, "");  // no check yet

  // Zone 1 read from device 6688 with 10105 missing; zone 2 read only in
  // part before the device fell silent.
  SiteCheck site;
  for (int64_t zone : {1, 2}) {
    ZoneCheck z{zone, 6688u, {}};
    for (int off = 0; off < 7; ++off) {
      ObjectCheck o;
      o.number = 10001 + 100 * zone + off;
      o.expected = expected_type(off);
      o.known = zone == 1 || off < 2;
      o.exists = o.known && o.number != 10105;
      if (o.exists) o.found = o.expected;
      if (!o.known) o.trouble = "网关在读完之前不再应答，读不出";
      z.objects.push_back(o);
    }
    site.zones.push_back(z);
  }
  remember_gateway(file, "10.0.0.5:22", "10.0.0.60:47809", &site, "2027-01-15 08:00:00");
  remember_gateway(file, "10.0.0.6:22", "10.0.0.61", nullptr, "");
  r = recall_gateway(file, "10.0.0.5:22");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, "10.0.0.60:47809");
  EXPECT_EQ(r->time, "2027-01-15 08:00:00");
  EXPECT_EQ(r->summary, "2 区里 0 区的 7 个对象都在；第 1 区缺 10105；第 2 区读不出 10203、10204、10205、10206、10207");
  // Only what was read counts: neither confirmed nor denied otherwise.
  EXPECT_EQ(r->checked, (std::set<int64_t>{10101, 10102, 10103, 10104, 10105, 10106, 10107, 10201, 10202}));
  EXPECT_EQ(r->confirmed.size(), 8u);
  EXPECT_FALSE(r->confirmed.count(10105));
  EXPECT_EQ(r->confirmed_on.at(10201), 6688);
  EXPECT_EQ(recall_gateway(file, "10.0.0.6:22")->address, "10.0.0.61");

  std::ofstream(file, std::ios::trunc) << "{not json";
  EXPECT_FALSE(recall_gateway(file, "10.0.0.5:22"));
  std::filesystem::remove_all(dir);
}

TEST(GatewayMemory, OneFileInTheProgramDirectory) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("klimora-gw-move-" + std::to_string(common::process_id()));
  const fs::path app = dir / "app", keys = dir / "keys";
  auto put = [](const fs::path& f, const std::string& text) {
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
  };
  auto text = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct Case {
    const char* what;
    const char* in_app;   // nullptr: no file there
    const char* by_keys;  // nullptr: no file there
    const char* after_app;
    bool keys_left;
  } cases[] = {
      {"the old file moves over once", nullptr, "old", "old", false},
      {"the program directory's file holds; the old one is left", "new", "old", "new", true},
      {"nothing anywhere: nothing made", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(app);
    fs::create_directories(keys);
    if (c.in_app) put(app / GATEWAYS_FILE, c.in_app);
    if (c.by_keys) put(keys / GATEWAYS_FILE, c.by_keys);
    EXPECT_EQ(gateways_file(app, keys), app / GATEWAYS_FILE);
    EXPECT_EQ(fs::exists(app / GATEWAYS_FILE), c.after_app != nullptr);
    if (c.after_app) {
      EXPECT_EQ(text(app / GATEWAYS_FILE), c.after_app);
    }
    EXPECT_EQ(fs::exists(keys / GATEWAYS_FILE), c.keys_left);
    // Asked again (a later request), it stays where it is.
    EXPECT_EQ(gateways_file(app, keys), app / GATEWAYS_FILE);
  }
  // The host keys in the program directory itself: the file is already there.
  put(app / GATEWAYS_FILE, "same");
  EXPECT_EQ(gateways_file(app, app), app / GATEWAYS_FILE);
  EXPECT_EQ(text(app / GATEWAYS_FILE), "same");
  EXPECT_EQ(gateways_file(app), app / GATEWAYS_FILE);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace klimora::bacnet
