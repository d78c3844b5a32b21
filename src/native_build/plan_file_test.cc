/*
 * Checks that a plan file written by plan_file_text reads back into an equal PlanFile and then
 * gives the same bytes again. It also checks that read_plan_file refuses truncated, foreign,
 * newer, mistyped and incomplete input with a common::Fail naming the fault. Those refusals must
 * carry stable codes and render in English inside a LangScope. Finally it checks when
 * other_processor_refusal objects to the processor that is connected.
 */
#include "native_build/plan_file.h"

#include <gtest/gtest.h>

#include "common/fail.h"

namespace klimora::native_build {
namespace {

// The sample fills every field, including non-ASCII text, a backslashed path and an empty wanted
// name, so a round trip has to escape and keep all of them.
PlanFile sample() {
  PlanFile p;
  p.version = "1.17.0";
  p.processor = "10.0.0.5:22";
  p.made = "2026-12-17 09:30:05";
  p.source = "备份 D:\\备份\\10_0_0_5";
  p.base = {{"ClimateSystem.cfg", "aa"}, {"Devices.cfg", "bb"}, {"SystemConfig.cfg", "cc"}, {"Locations.json", "dd"}};
  p.request.zones = 3;
  // Two rooms with counts 2 and 1 add up to the 3 zones; zone_rooms expands them in order, which
  // the last check of the round trip relies on.
  p.request.rooms = {{52001, 2}, {52002, 1}};
  p.request.prefix = "温控";
  p.request.names = std::vector<std::string>{"客厅 A", "", "餐厅"};
  // Positional fields, in the order counts_text reads them: 3 zones, 2 added, 1 already there, 1
  // changed, 3 on the processor.
  p.counts = {3, 2, 1, 1, 3};
  return p;
}

TEST(PlanFile, ReadsBackWhatItWrote) {
  const PlanFile p = sample();
  const std::string text = plan_file_text(p);
  EXPECT_EQ(text.back(), '\n');
  const PlanFile back = read_plan_file(text);
  EXPECT_EQ(back.version, p.version);
  EXPECT_EQ(back.processor, p.processor);
  EXPECT_EQ(back.made, p.made);
  EXPECT_EQ(back.source, p.source);
  EXPECT_EQ(back.base, p.base);
  // The request is compared by its JSON form.
  EXPECT_EQ(back.request.to_json(), p.request.to_json());
  EXPECT_EQ(back.counts.added, 2);
  EXPECT_EQ(back.counts.on_machine, 3);
  // The same bytes again: nothing is lost or reordered on the way.
  EXPECT_EQ(plan_file_text(back), text);
  EXPECT_EQ(back.request.zone_rooms(), (std::vector<int64_t>{52001, 52001, 52002}));
}

TEST(PlanFile, RefusesWhatIsNoPlanOfThisVersion) {
  const std::string good = plan_file_text(sample());
  // Replaces the first occurrence of from in the good text; from must occur in it, or find gives
  // npos and replace throws std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"no JSON", "{\"klimora_plan\":1,", "不是完整的 JSON"},
      {"another JSON file", "{\"zones\":3}", "这不是 Klimora 的方案文件"},
      {"a newer format", with("\"klimora_plan\":1", "\"klimora_plan\":2"), "更新版本的 Klimora（1.17.0）"},
      {"a count that is text", with("\"zones\":3", "\"zones\":\"3\""), "zones 不是整数"},
      {"a room that is a fraction", with("\"id\":52001", "\"id\":52001.5"), "id 不是整数"},
      {"no base", with("\"base\"", "\"bass\""), "缺少 base"},
  };
  // Each damaged text must throw a Fail whose text contains the expected fragment; a read that
  // succeeds counts as a failure.
  for (const auto& c : cases) {
    try {
      read_plan_file(c.bytes);
      ADD_FAILURE() << c.what << ": read";
    } catch (const common::Fail& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The refusals are messages with stable codes, read in the operator's language.
TEST(PlanFile, RefusalsRenderInTheOperatorsLanguage) {
  common::LangScope en(common::Lang::en);
  const std::string good = plan_file_text(sample());
  std::string count_as_text = good;
  // Nine is the length of "zones":3, so exactly that member is replaced by a quoted string.
  count_as_text.replace(count_as_text.find("\"zones\":3"), 9, "\"zones\":\"3\"");
  const struct {
    std::string bytes;
    const char* code;
    const char* english;
  } cases[] = {
      {"{\"zones\":3}", "native.not_a_plan_file", "This is not a Klimora plan file"},
      {count_as_text, "native.plan_file_damaged", "The plan file cannot be read: zones is not a whole number"},
  };
  for (const auto& c : cases) {
    try {
      read_plan_file(c.bytes);
      ADD_FAILURE() << c.english;
    } catch (const common::Fail& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message().text(), c.english);
    }
  }
  // The refusal comes back as something testable for presence; dereferenced, it renders in English
  // inside the scope.
  EXPECT_EQ(other_processor_refusal(sample(), "10.0.0.6:22")->text(),
            "This plan was made for 10.0.0.5:22, but the processor connected is 10.0.0.6:22; it was not opened. "
            "Open this processor's plan");
  // The five positional fields are zones, new, already there, changed and on the processor, as the
  // rendered sentence shows.
  EXPECT_EQ(counts_text(PlanCounts{3, 1, 2, 1, 1}).text(),
            "3 zones: 1 new, 2 already there, 1 changed, 1 on the processor in all");
}

TEST(PlanFile, NamesAnotherProcessor) {
  const PlanFile p = sample();
  // No refusal when the processors match, when the connected processor is unknown (empty), or when
  // the plan names no processor.
  EXPECT_FALSE(other_processor_refusal(p, "10.0.0.5:22"));
  EXPECT_FALSE(other_processor_refusal(p, ""));
  PlanFile unknown = p;
  unknown.processor.clear();
  EXPECT_FALSE(other_processor_refusal(unknown, "10.0.0.6:22"));
  auto refusal = other_processor_refusal(p, "10.0.0.6:22");
  ASSERT_TRUE(refusal);
  // Outside any LangScope the refusal renders in the default language, as the Chinese fragment
  // shows.
  EXPECT_NE(refusal->text().find("给 10.0.0.5:22 做的"), std::string::npos);
}

}  // namespace
}  // namespace klimora::native_build
