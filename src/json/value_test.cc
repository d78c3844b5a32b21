/*
 * Tests of the json Value model: lookup in small and large objects, member order after erase and
 * repeated keys, copy-on-write sharing between copies, and text storage around the inline size.
 * Copies are checked two ways. Their dumped text must stay unchanged after the other side writes,
 * and shares_node_with reports which subtrees still share storage. A case table runs each way of
 * holding a mutable reference across a later copy. Another test copies one const document from
 * four threads while each thread writes only its own copy.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace klimora::json {
namespace {

// Records are looked up by names that are there and names that are not:
// keys sharing their first bytes, short and long keys, after an erase.
TEST(Model, SmallObjectsFindEveryKeyAndNoOther) {
  // The keys sit close to the absent names below: shared prefixes, one byte more or less, a case
  // change, the empty key, multibyte UTF-8, and two long keys that differ only in their last byte.
  const std::vector<std::string> keys = {"$id", "$type", "$ref1", "ID", "IDs", "I", "", "名称",
                                         "a key longer than thirteen bytes", "a key longer than thirteen bytez"};
  Value rec = Value::object();
  // Each key's value is its index, so a lookup that lands on the wrong member shows up as a wrong
  // number.
  for (size_t i = 0; i < keys.size(); ++i) rec[keys[i]] = static_cast<int>(i);
  // Every name but "x" is a prefix, an extension or a case variant of a present key, so a partial
  // or truncated comparison would return non-null.
  for (const char* absent : {"$ref", "$i", "$idx", "Id", "名", "a key longer than thirteen byte", "x"})
    EXPECT_EQ(std::as_const(rec).find(absent), nullptr) << absent;
  // The loop below then checks that every remaining key still maps to its own index after the
  // removal.
  EXPECT_TRUE(rec.as_object().erase("IDs"));
  EXPECT_EQ(std::as_const(rec).find("IDs"), nullptr);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "IDs") continue;
    const Value* v = std::as_const(rec).find(keys[i]);
    ASSERT_NE(v, nullptr) << keys[i];
    EXPECT_EQ(v->as_int(), static_cast<int>(i));
  }
}

TEST(Model, LargeObjectsKeepOrderAndFindEveryKey) {
  Value dict = Value::object();
  // 5003 is prime and 7919 is not a multiple of it, so i*7919 % 5003 gives 5000 distinct keys in
  // scrambled order: i=0 gives "0", i=1 gives "2916", i=2 gives "829".
  for (int i = 0; i < 5000; ++i) dict[std::to_string(i * 7919 % 5003)] = i;
  ASSERT_EQ(dict.as_object().size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const Value* v = dict.find(std::to_string(i * 7919 % 5003));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_int(), i);
  }
  // The modulus keeps every key below 5003, so "5003" is never inserted.
  EXPECT_EQ(dict.find("5003"), nullptr);
  // Erasing keeps the order of the rest and the index right.
  EXPECT_TRUE(dict.as_object().erase(std::to_string(7919 % 5003)));
  EXPECT_FALSE(dict.as_object().erase("nope"));
  EXPECT_EQ(dict.as_object().size(), 4999u);
  // With i=1's key "2916" erased, insertion order puts "0" first and i=2's "829" second.
  EXPECT_EQ(dict.as_object().at_index(0).key(), "0");
  EXPECT_EQ(dict.as_object().at_index(1).key(), std::to_string(2 * 7919 % 5003));
  // A key inserted after the erased one still resolves to its own value.
  EXPECT_EQ(dict.find(std::to_string(3 * 7919 % 5003))->as_int(), 3);
}

TEST(Model, RepeatedKeysInLargeObjectsKeepTheFirstPlace) {
  std::string text = "{";
  // Forty keys k0..k39 are written, then k3 again with a text value; the size stays 40 and k3
  // keeps index 3 with the last value.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\"}";
  Value v = parse(text);
  EXPECT_EQ(v.as_object().size(), 40u);
  EXPECT_EQ(v.as_object().at_index(3).value.as_string(), "last");
}

TEST(Model, CopiesAreIndependent) {
  Value a = parse(R"({"name":"a long name that is shared","list":[1,2],"o":{"x":1}})");
  // The three writes below reach a string, an array and a nested object, so each kind of member
  // must split off from a.
  Value b = a;
  b["name"] = "other";
  b["list"].as_array().push_back(3);
  b["o"]["x"] = 2;
  EXPECT_EQ(dump_json(a), R"({"name":"a long name that is shared","list":[1,2],"o":{"x":1}})");
  EXPECT_EQ(dump_json(b), R"({"name":"other","list":[1,2,3],"o":{"x":2}})");
  EXPECT_FALSE(a == b);
  // Equality compares contents: a, dumped and parsed again, equals a.
  EXPECT_TRUE(a == parse(dump_json(a)));
}

TEST(Model, CopiesShareWhatNeitherWrites) {
  Value a = parse(R"({"devices":{"1":{"name":"one"},"2":{"name":"two"}},"loads":{"9":{"x":1}}})");
  const Value b = a;
  // Right after the copy, both values share their top node.
  EXPECT_TRUE(b.shares_node_with(a));
  a["devices"]["1"]["name"] = "uno";
  // The written path is a's own now; everything beside it is still shared.
  EXPECT_FALSE(b.shares_node_with(a));
  EXPECT_FALSE(b.find("devices")->shares_node_with(*std::as_const(a).find("devices")));
  EXPECT_TRUE(b.find("devices")->find("2")->shares_node_with(*std::as_const(a).find("devices")->find("2")));
  EXPECT_TRUE(b.find("loads")->shares_node_with(*std::as_const(a).find("loads")));
  EXPECT_EQ(dump_json(b), R"({"devices":{"1":{"name":"one"},"2":{"name":"two"}},"loads":{"9":{"x":1}}})");
  // A read through a non-const value of a key that is not there copies nothing.
  Value c = b;
  EXPECT_EQ(c.find("absent"), nullptr);
  EXPECT_TRUE(c.shares_node_with(b));
}

// A mutable reference taken before a copy must never write into the copy.
TEST(Model, ReferencesTakenBeforeACopyReachOnlyTheOriginal) {
  const std::string text = R"({"o":{"x":1,"list":[1,2]},"p":[{"y":1}]})";
  // Each case takes a mutable reference into doc, copies doc into the copy, and only then writes
  // through the older reference.
  struct Case {
    const char* name;
    void (*write)(Value& doc, Value& copy_target);
  };
  const Case cases[] = {
      {"member reference", [](Value& doc, Value& copy) {
         Value& x = doc["o"]["x"];
         copy = doc;
         x = 2;
       }},
      {"object reference", [](Value& doc, Value& copy) {
         Object& o = doc["o"].as_object();
         copy = doc;
         o.set("z", 3);
       }},
      {"array reference", [](Value& doc, Value& copy) {
         Array& list = doc.find("o")->find("list")->as_array();
         copy = doc;
         list.push_back(3);
       }},
      {"array item reference", [](Value& doc, Value& copy) {
         Value& item = doc.find("p")->as_array()[0];
         copy = doc;
         item["y"] = 2;
       }},
      {"iteration", [](Value& doc, Value& copy) {
         auto& members = doc.as_object();
         copy = doc;
         for (auto& m : members) m.value = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = parse(text);
    Value copy;
    c.write(doc, copy);
    // The copy must still dump as the parsed text, and doc must differ from it, so the write
    // reached doc alone.
    EXPECT_EQ(dump_json(copy), text);
    EXPECT_NE(dump_json(doc), text);
    // And the other way: the copy's writes leave the original alone.
    Value again = copy;
    again["o"]["x"] = 5;
    EXPECT_EQ(dump_json(copy), text);
  }
}

TEST(Model, ConstDocumentsCopiedFromManyThreads) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i) + R"(":{"name":"a name longer than twelve","v":[1,2,3]})";
  text += "}";
  // All four threads read the same const doc; each writes only its own copy and a copy of that
  // copy.
  const Value doc = parse(text);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&doc, t] {
      for (int round = 0; round < 50; ++round) {
        Value mine = doc;
        mine[std::to_string(round % 200)]["v"].as_array().push_back(t);
        Value other = mine;  // a copy of a copy, dropped at once
      }
    });
  for (auto& th : threads) th.join();
  // After the joins, doc still dumps as the text it was parsed from.
  EXPECT_EQ(dump_json(doc), text);
}

// Texts around the inline size keep their bytes through copies, moves and
// assignments, in values and as keys.
TEST(Model, TextsAroundTheInlineSize) {
  // n runs from 0 to three past Str::kInline, so the texts fall on both sides of the inline size.
  for (size_t n = 0; n <= Str::kInline + 3; ++n) {
    const std::string text(n, 'x');
    SCOPED_TRACE(n);
    Value v(text);
    Value copy = v;
    Value moved = std::move(copy);
    Value assigned = 1;
    assigned = moved;
    EXPECT_EQ(assigned.as_string(), text);
    EXPECT_EQ(moved.as_str().size(), n);
    Str key(text);
    Str other = key;
    // A copied Str reports same_rep with its source at every length.
    EXPECT_TRUE(other.same_rep(key));
    Value obj = Value::object();
    obj.as_object().set(key, Value(n));
    EXPECT_EQ(obj.find(text)->as_int(), static_cast<int64_t>(n));
    // Setting a value's text never disturbs its type, nor the key's.
    EXPECT_TRUE(assigned.is_string());
    EXPECT_EQ(dump_json(obj), "{\"" + text + "\":" + std::to_string(n) + "}");
  }
}

TEST(Model, MovingAMemberIntoItsParentIsSafe) {
  Value v = parse(R"({"inner":{"text":"a text longer than twelve bytes"}})");
  // The inner object is moved into the value that holds it; the result must equal the inner
  // object's text.
  v = std::move(v["inner"]);
  EXPECT_EQ(dump_json(v), R"({"text":"a text longer than twelve bytes"})");
  Value s = parse(R"(["a text longer than twelve bytes"])");
  // The item is copied into a temporary before s is assigned, so the text is read before s
  // changes.
  s = Value(s.as_array()[0]);
  EXPECT_EQ(s.as_string(), "a text longer than twelve bytes");
}

TEST(Model, WrongTypeAccessThrows) {
  Value v = parse("[1]");
  // On an array, as_object and a keyed operator[] throw, while find returns null and get_int
  // returns an empty optional.
  EXPECT_THROW(v.as_object(), std::logic_error);
  EXPECT_EQ(v.find("x"), nullptr);
  EXPECT_FALSE(v.get_int().has_value());
  EXPECT_THROW(v["x"], std::logic_error);
}

}  // namespace
}  // namespace klimora::json
