#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace klimora::json {
namespace {

TEST(Model, LargeObjectsKeepOrderAndFindEveryKey) {
  Value dict = Value::object();
  for (int i = 0; i < 5000; ++i) dict[std::to_string(i * 7919 % 5003)] = i;
  ASSERT_EQ(dict.as_object().size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const Value* v = dict.find(std::to_string(i * 7919 % 5003));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_int(), i);
  }
  EXPECT_EQ(dict.find("5003"), nullptr);
  // Erasing keeps the order of the rest and the index right.
  EXPECT_TRUE(dict.as_object().erase(std::to_string(7919 % 5003)));
  EXPECT_FALSE(dict.as_object().erase("nope"));
  EXPECT_EQ(dict.as_object().size(), 4999u);
  EXPECT_EQ(dict.as_object().at_index(0).key(), "0");
  EXPECT_EQ(dict.as_object().at_index(1).key(), std::to_string(2 * 7919 % 5003));
  EXPECT_EQ(dict.find(std::to_string(3 * 7919 % 5003))->as_int(), 3);
}

TEST(Model, RepeatedKeysInLargeObjectsKeepTheFirstPlace) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\"}";
  Value v = parse(text);
  EXPECT_EQ(v.as_object().size(), 40u);
  EXPECT_EQ(v.as_object().at_index(3).value.as_string(), "last");
}

TEST(Model, CopiesAreIndependent) {
  Value a = parse(R"({"name":"a long name that is shared","list":[1,2],"o":{"x":1}})");
  Value b = a;
  b["name"] = "other";
  b["list"].as_array().push_back(3);
  b["o"]["x"] = 2;
  EXPECT_EQ(dump_json(a), R"({"name":"a long name that is shared","list":[1,2],"o":{"x":1}})");
  EXPECT_EQ(dump_json(b), R"({"name":"other","list":[1,2,3],"o":{"x":2}})");
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == parse(dump_json(a)));
}

TEST(Model, MovingAMemberIntoItsParentIsSafe) {
  Value v = parse(R"({"inner":{"text":"a text longer than twelve bytes"}})");
  v = std::move(v["inner"]);
  EXPECT_EQ(dump_json(v), R"({"text":"a text longer than twelve bytes"})");
  Value s = parse(R"(["a text longer than twelve bytes"])");
  s = Value(s.as_array()[0]);
  EXPECT_EQ(s.as_string(), "a text longer than twelve bytes");
}

TEST(Model, WrongTypeAccessThrows) {
  Value v = parse("[1]");
  EXPECT_THROW(v.as_object(), std::logic_error);
  EXPECT_EQ(v.find("x"), nullptr);
  EXPECT_FALSE(v.get_int().has_value());
  EXPECT_THROW(v["x"], std::logic_error);
}

}  // namespace
}  // namespace klimora::json
