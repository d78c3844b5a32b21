#include <gtest/gtest.h>

#include "json/graph.h"
#include "json/json.h"
#include "webui/documents.h"

namespace klimora::webui {
namespace {

Docs read_docs() {
  Docs d;
  json::ReadFacts facts;
  d.climate = json::parse(R"({"$id":"1","loads":{"$id":"7","5":{"$id":"9"}}})", facts);
  d.learnt_max_id = Docs::LearntMaxId{d.climate, facts.max_id};
  d.devices = json::parse(R"({"$id":"1","devices":{"$id":"2"}})");
  d.system = json::parse(R"({"a":1})");
  d.locations = json::parse(R"({"b":[1,2]})");
  return d;
}

// The largest `$id` learnt while reading serves the planner only while the
// climate document is still the one it was learnt from: after any change to
// it the planner walks again, or new objects could take ids already in use.
TEST(Docs, LearntMaxIdHoldsOnlyForTheDocumentItWasLearntFrom) {
  Docs d = read_docs();
  EXPECT_EQ(d.climate_max_id(), 9);
  const Docs copy = d;
  EXPECT_EQ(copy.climate_max_id(), 9);
  d.climate["loads"]["6"] = json::parse(R"({"$id":"12"})");
  EXPECT_EQ(d.climate_max_id(), std::nullopt);
  EXPECT_EQ(json::max_id(d.climate), 12);
  EXPECT_EQ(copy.climate_max_id(), 9);
  Docs other = read_docs();
  other.climate = json::parse(R"({"$id":"30"})");
  EXPECT_EQ(other.climate_max_id(), std::nullopt);
}

// The sizes a preview shows come from the memo made when the documents were
// read; they are the written form's, whether the memo is there or not.
TEST(Docs, WrittenSizesAreTheWrittenForms) {
  Docs d = read_docs();
  json::Value planned = d.climate;
  planned["loads"]["5"]["name"] = "客厅";
  const size_t want = json::dump_json(planned).size();
  EXPECT_EQ(d.written_size(0, planned), want);
  d.count_sizes();
  EXPECT_EQ(d.written_size(0, planned), want);
  EXPECT_EQ(d.written_size(3, d.locations), json::dump_json(d.locations).size());
}

}  // namespace
}  // namespace klimora::webui
