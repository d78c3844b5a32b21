#include "json/raw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json/graph.h"
#include "json/json.h"
#include "json/test_corpus.h"

namespace {

using namespace klimora::json;
using detail::read_whole;

bool kept(const Value& v) { return !v.written_text().empty(); }

// The same edits, made to the first container on one path down: a key added
// to every object on the way, an item to every array, and the last leaf
// replaced.
void edit_down(Value& v) {
  if (v.is_object()) {
    Value* next = nullptr;
    for (auto& m : v.as_object())
      if (m.value.is_object() || m.value.is_array()) {
        next = &m.value;
        break;
      }
    if (next) edit_down(*next);
    v["added"] = "新的";
  } else if (v.is_array()) {
    Array& a = v.as_array();
    for (auto& item : a)
      if (item.is_object() || item.is_array()) {
        edit_down(item);
        break;
      }
    a.push_back(Value(42));
  }
}

TEST(KeptText, TextsInTheWrittenFormAreKeptAndWrittenBackAsRead) {
  const std::string cases[] = {
      R"({"$id":"1","名称":"温控器","n":[1,-2,9223372036854775807,123456789012345678901234567890,-98765432109876543210]})",
      R"({"d":[1.5,1e+16,1e-05,-0.0,0.0001,123456789.123,NaN,Infinity,-Infinity]})",
      std::string(R"([[],{},[[{}]],"quote \" backslash \\ tab \t nul \u0000 \u001f del )") + "\x7f" + R"(",true,false,null])",
      R"({"a":{"b":{"c":[{"d":"a text longer than thirteen bytes","e":"a text longer than thirteen bytes"}]}}})",
  };
  for (const std::string& text : cases) {
    const Value v = parse(text);
    EXPECT_TRUE(kept(v)) << text;
    EXPECT_EQ(dump_json(v), text);
    EXPECT_EQ(dumped_size(v), text.size());
    // Looked into, it reads as the full reader reads it.
    const Value whole = read_whole(text);
    EXPECT_EQ(dump_spaced(v), dump_spaced(whole)) << text;
    EXPECT_EQ(dump(v, DumpOptions{",", ":", -1, true}), dump(whole, DumpOptions{",", ":", -1, true}));
    EXPECT_EQ(dump_json(v), text) << "looking changed nothing";
  }
  // Blanks around the document are no part of it.
  const Value framed = parse(" \r\n{\"a\":[1]}\n");
  EXPECT_TRUE(kept(framed));
  EXPECT_EQ(dump_json(framed), "{\"a\":[1]}");
}

// Anything the writer would write otherwise is read whole, exactly as before.
TEST(KeptText, OtherFormsAreReadWhole) {
  std::string repeated_in_large = "{";
  for (int i = 0; i < 40; ++i) repeated_in_large += "\"key " + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  repeated_in_large += "\"end\":0}";
  const std::string cases[] = {
      "{\"a\": 1}",   "{\"a\":1 }",          "[1,\n2]",         R"(["\/"])",           R"(["\u4e2d"])",
      R"(["\u001F"])", R"(["\u000a"])",      R"(["\ud83d\ude00"])", "[1E5]",            "[1e5]",
      "[1.50]",       "[-0]",                "[1.0e0]",         R"({"a":1,"a":2})",    repeated_in_large,
      "\"text\"",     "5",                   "[1e999]",
  };
  for (const std::string& text : cases) {
    const Value v = parse(text);
    EXPECT_FALSE(kept(v)) << text;
    EXPECT_EQ(dump_json(v), dump_json(read_whole(text))) << text;
  }
  // Faults are the full reader's, with its positions.
  for (const char* text : {"{\"a\":1,}", "[1,2", "{\"a\":[1,{\"b\":tru}]}", "[\"a\u0001\"]", "[01]"}) {
    std::string lazy, whole;
    try {
      parse(text);
    } catch (const ParseError& e) {
      lazy = e.what();
    }
    try {
      read_whole(text);
    } catch (const ParseError& e) {
      whole = e.what();
    }
    EXPECT_FALSE(lazy.empty()) << text;
    EXPECT_EQ(lazy, whole) << text;
  }
}

TEST(KeptText, WritesMatchTheFullReaderAndLeaveTheRestAsText) {
  std::string big = R"({"$id":"1","devices":{"1":{"$id":"2","name":"a"},"2":{"$id":"3","name":"b","loads":[1,2,3]}},)"
                    R"("loads":[{"x":1},{"y":[2]}],"big":{)";
  for (int i = 0; i < 30; ++i) big += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":{\"v\":" + std::to_string(i) + "}";
  big += "}}";
  Value lazy = parse(big);
  Value whole = read_whole(big);
  const Value before = lazy;
  for (Value* v : {&lazy, &whole}) {
    (*v)["devices"]["2"]["name"] = "温控器 2";
    (*v)["devices"].as_object().erase("1");
    (*v)["big"]["k29"]["v"] = Value::array();
    (*v)["big"]["k30"] = 30;
    EXPECT_EQ(v->find("nowhere"), nullptr);
  }
  EXPECT_EQ(dump_json(lazy), dump_json(whole));
  EXPECT_EQ(dumped_size(lazy), dump_json(whole).size());
  // What nobody wrote to is still the text it was read from.
  EXPECT_TRUE(kept(*std::as_const(lazy).find("loads")));
  EXPECT_TRUE(kept(*std::as_const(lazy).find("devices")->find("2")->find("loads")));
  EXPECT_TRUE(kept(*std::as_const(lazy).find("big")->find("k3")));
  EXPECT_TRUE(std::as_const(lazy).find("loads")->shares_node_with(*before.find("loads")));
  // The copy taken before the writes is untouched.
  EXPECT_TRUE(kept(before));
  EXPECT_EQ(dump_json(before), big);
  // A miss leaves a container as text.
  Value missed = parse(big);
  EXPECT_EQ(missed.find("nowhere"), nullptr);
  EXPECT_TRUE(kept(missed));
  // The largest `$id` is learnt while scanning, and a `$id` holding a
  // container is walked for.
  ReadFacts facts;
  parse_bytes(std::string_view(big), Utf8Errors::Drop, facts);
  EXPECT_EQ(facts.max_id, 3);
  const std::string odd = R"({"$id":{"$id":"7"},"a":{"$id":"5"}})";
  parse_bytes(std::string_view(odd), Utf8Errors::Drop, facts);
  EXPECT_EQ(facts.max_id, max_id(read_whole(odd)));
}

// Looks from several threads at once read each container once and agree.
TEST(KeptText, ConstLooksFromManyThreads) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + std::string("{\"名称\":\"温控器 ") + std::to_string(i) + "\",\"a\":[" + std::to_string(i) +
            ",{\"b\":\"a text longer than thirteen bytes\"}]}";
  text += "]";
  const Value doc = parse(text);
  const std::string want = dump_spaced(read_whole(text));
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = dump_spaced(Value(doc)); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == want);
  EXPECT_EQ(dump_json(doc), text);
}

TEST(KeptText, EditsOnTheGeneratedCorpusMatchTheFullReader) {
  // Every document of the Python corpus in its compact form, edited down one path.
  const auto texts = read_corpus(1000, 20261217);
  ASSERT_EQ(texts.size(), 5000u) << "the corpus generator did not run";
  int failures = 0;
  for (size_t i = 1; i < texts.size() && failures < 5; i += 5) {
    Value lazy = parse(texts[i]);
    Value whole = read_whole(texts[i]);
    edit_down(lazy);
    edit_down(whole);
    if (dump_json(lazy) != dump_json(whole)) {
      ++failures;
      ADD_FAILURE() << "edited document " << i / 5 << " differs\ntext: " << texts[i];
    }
  }
}

}  // namespace
