/*
 * Checks message rendering against the real catalogues: the same id in both languages, plural
 * choice, nested messages, lists and sequences, the fallbacks for missing arguments and unknown
 * ids, per-thread language through LangScope, and which locale tags map to a language.
 */
#include "common/message.h"

#include <gtest/gtest.h>

#include "common/exit_request.h"
#include "common/fail.h"

namespace klimora::common {
namespace {

TEST(Message, RendersEachLanguageFromItsCatalogue) {
  const Message m("common.counts_sum", {{"sum", 3}, {"zones", 4}});
  EXPECT_EQ(m.render(Lang::zh), "每间台数加起来是 3，但这次要加 4 台");
  EXPECT_EQ(m.render(Lang::en), "The counts per room add up to 3, but 4 zones are to be added");
  // With zones = 1 the plural placeholder takes its first form, "zone is".
  EXPECT_EQ(Message("common.counts_sum", {{"sum", 3}, {"zones", 1}}).render(Lang::en),
            "The counts per room add up to 3, but 1 zone is to be added");
  EXPECT_EQ(m.id(), "common.counts_sum");
}

TEST(Message, NestedListsVerbatimAndSequences) {
  const Message inner("common.counts_sum", {{"sum", 1}, {"zones", 2}});
  const Message seq = Message::sequence({Message::verbatim("["), inner, Message::verbatim("]")});
  EXPECT_EQ(seq.render(Lang::en), "[The counts per room add up to 1, but 2 zones are to be added]");
  EXPECT_EQ(seq.id(), "");
  EXPECT_EQ(Arg("files", std::vector<std::string>{"a", "b"}).render(Lang::zh), "a、b");
  EXPECT_EQ(Arg("files", std::vector<std::string>{"a", "b"}).render(Lang::en), "a, b");
  // Both an empty verbatim text and a sequence made only of empty parts count as empty.
  EXPECT_TRUE(Message::verbatim("").empty());
  EXPECT_TRUE(Message::sequence({Message::verbatim("")}).empty());
  // A brace that opens no placeholder stays as it is; an argument not given
  // stays visible rather than vanishing.
  EXPECT_EQ(Message::verbatim("{x}").render(Lang::en), "{x}");
  EXPECT_EQ(Message("common.counts_sum", {{"sum", 3}}).render(Lang::zh), "每间台数加起来是 3，但这次要加 {zones} 台");
  // An id no catalogue holds keeps its arguments.
  EXPECT_EQ(Message("no.such", {{"a", "b"}}).render(Lang::en), "no.such a=b");
}

TEST(Message, ThreadLanguageAndRefusals) {
  const Message m("controller.zones_not_positive");
  // Assumes no earlier test changed the program language, whose default is Chinese.
  EXPECT_EQ(current_lang(), Lang::zh);
  {
    LangScope en(Lang::en);
    EXPECT_EQ(m.text(), "The number of zones to add must be greater than 0");
    // A refusal's what() is Chinese whatever the thread renders in; its
    // message renders in the thread's language.
    const Fail f(m);
    EXPECT_STREQ(f.what(), "要添加的台数必须大于 0");
    EXPECT_EQ(f.code(), "controller.zones_not_positive");
    EXPECT_EQ(ExitRequest(m).message(), "The number of zones to add must be greater than 0");
  }
  EXPECT_EQ(m.text(), "要添加的台数必须大于 0");
  // A refusal built from plain text has no catalogue id, so its code is empty.
  EXPECT_EQ(Fail(std::string("plain")).code(), "");
}

TEST(Message, LanguageTags) {
  struct Case {
    const char* tag;
    std::optional<Lang> lang;
  } cases[] = {{"zh", Lang::zh}, {"zh_CN.UTF-8", Lang::zh}, {"zh-Hans", Lang::zh}, {"en", Lang::en},
               {"EN-us", Lang::en}, {"en_GB.UTF-8", Lang::en}, {"C", std::nullopt}, {"C.UTF-8", std::nullopt},
               {"POSIX", std::nullopt}, {"de_DE", std::nullopt}, {"", std::nullopt}, {"eng", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(lang_of_tag(c.tag), c.lang) << c.tag;
}

}  // namespace
}  // namespace klimora::common
