#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/size_memo.h"

namespace klimora::json {
namespace {

// A document shaped like the processor's: a dictionary of records, a list,
// a key that needs escapes and non-ASCII text.
const char* kBefore =
    R"({"$id":"1","loads":{"$id":"2","10":{"name":"客厅","ID":10,"cfg":{"sp":[21.5,null]}},)"
    R"("11":{"name":"a\"b","ID":11}},"list":[{"x":1},[2,3],"s"],"k\ney":{"v":true},"n":-7})";

// Every change a plan makes, and some it never does, counted through the
// memo: the number must be dumped_size's, whatever is shared or moved.
TEST(SizeMemo, CountsEveryChangeAsTheWriterWrites) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Value&) {}},
      {"a record's member renamed", [](Value& d) { d["loads"]["10"]["name"] = "卧室 2"; }},
      {"a record deep down changed", [](Value& d) { d["loads"]["10"]["cfg"]["sp"].as_array()[0] = 19; }},
      {"a record added", [](Value& d) { d["loads"]["12"] = parse(R"({"name":"new","ID":12})"); }},
      {"a record removed, the next moves up", [](Value& d) { d["loads"].as_object().erase("10"); }},
      {"a record replaced by one of another kind", [](Value& d) { d["loads"]["11"] = Value::array(); }},
      {"a top member removed", [](Value& d) { d.as_object().erase("loads"); }},
      {"an item of the list changed", [](Value& d) { d["list"].as_array()[1].as_array().push_back(4); }},
      {"the list emptied", [](Value& d) { d["list"] = Value::array(); }},
      {"a key with escapes rewritten", [](Value& d) { d["k\ney"]["v"] = false; }},
      {"a new key with escapes", [](Value& d) { d["t\"ab\t"] = "x"; }},
      {"the whole document replaced", [](Value& d) { d = parse(R"([1,{"a":"b"}])"); }},
      {"a scalar at the top", [](Value& d) { d["n"] = 123456789012LL; }},
  };
  const Value before = parse(kBefore);
  for (int depth : {0, 1, 2, 3}) {
    const SizeMemo memo(before, depth);
    for (const auto& c : cases) {
      Value now = before;
      c.change(now);
      EXPECT_EQ(memo.dumped_size(now), dump_json(now).size()) << c.what << ", depth " << depth;
    }
    // The document the memo was made from is itself counted right.
    EXPECT_EQ(memo.dumped_size(before), dump_json(before).size()) << "depth " << depth;
  }
}

}  // namespace
}  // namespace klimora::json
