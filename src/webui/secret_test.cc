#include "webui/secret.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace klimora::webui {
namespace {

// Only the whole key, byte for byte, is the key: never an empty one, a
// prefix of it (a one-character key guessed right is not enough), the key
// with more after it, or one that differs anywhere, the last byte included.
TEST(SameSecret, OnlyTheWholeKeyMatches) {
  for (const std::string& key : {random_secret(32), std::string("page-key"), std::string("k")}) {
    SCOPED_TRACE(key);
    std::string last = key;
    last.back() = last.back() == '0' ? '1' : '0';
    std::string first = key;
    first.front() = first.front() == '0' ? '1' : '0';
    struct Case {
      const char* name;
      std::string offered;
      bool same;
    };
    const Case cases[] = {
        {"the key", key, true},
        {"empty", "", false},
        {"its first character", key.substr(0, 1), key.size() == 1},
        {"all but its last character", key.substr(0, key.size() - 1), false},
        {"the key plus one character", key + "0", false},
        {"the key plus a NUL", key + std::string(1, '\0'), false},
        {"the key twice", key + key, false},
        {"its last character changed", last, false},
        {"its first character changed", first, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_secret(key, c.offered), c.same) << c.name;
  }
  // No key set: nothing matches it, not even nothing.
  EXPECT_FALSE(same_secret("", ""));
  EXPECT_FALSE(same_secret("", "x"));
}

TEST(RandomSecret, IsLowerCaseHexOfTheAskedLengthAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string s = random_secret(32);
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(random_secret(1).size(), 2u);
}

}  // namespace
}  // namespace klimora::webui
