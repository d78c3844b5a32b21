/*
 * Lets callers reach the four documents by CLUSTER key. It keeps a size memo and the largest id
 * learnt while reading, so later work can avoid walking the documents again. It also turns raw
 * files into parsed documents, listing what makes each file unfit.
 */
#include "webui/documents.h"

#include <stdexcept>

#include "controller/file_ops.h"
#include "json/json.h"

namespace klimora::webui {

json::Value& Docs::by_key(std::string_view key) {
  if (key == "climate") return climate;
  if (key == "devices") return devices;
  if (key == "system") return system;
  if (key == "locations") return locations;
  // An unknown key is a caller's mistake, not bad input, so it throws logic_error instead of
  // reporting a problem.
  throw std::logic_error("no document " + std::string(key));
}

// Reuses the non-const lookup; it only returns a reference and changes nothing.
const json::Value& Docs::by_key(std::string_view key) const { return const_cast<Docs*>(this)->by_key(key); }

std::optional<int64_t> Docs::climate_max_id() const {
  // The learnt id counts only while climate still shares its node with the value it was learnt
  // from. A copied Docs keeps it, but an edited climate loses it and gets nullopt, as the tests
  // show.
  if (learnt_max_id && climate.shares_node_with(learnt_max_id->of)) return learnt_max_id->max_id;
  return std::nullopt;
}

void Docs::count_sizes() {
  // Built in CLUSTER order, so index i in written_size is a CLUSTER position: 0 is climate and 3
  // is locations.
  size_memo = std::make_shared<const std::array<json::SizeMemo, 4>>(std::array<json::SizeMemo, 4>{
      json::SizeMemo(by_key(CLUSTER[0].key)), json::SizeMemo(by_key(CLUSTER[1].key)),
      json::SizeMemo(by_key(CLUSTER[2].key)), json::SizeMemo(by_key(CLUSTER[3].key))});
}

size_t Docs::written_size(size_t i, const json::Value& planned) const {
  // Without a memo it dumps the whole value; both ways give the size of the written form.
  return size_memo ? (*size_memo).at(i).dumped_size(planned) : json::dumped_size(planned);
}

json::Value Docs::by_file_name() const {
  json::Object o;
  for (const auto& f : CLUSTER) o.set(f.name, by_key(f.key));
  return json::Value(std::move(o));
}

std::vector<std::string> cluster_problems(const RawFiles& raw, Docs& docs, bool bytes) {
  std::vector<std::string> out;
  // Each file adds at most one problem: missing, damaged bytes when `bytes` is set, unparsable
  // JSON, or not an object. A document that is already parsed is not parsed again.
  for (const auto& f : CLUSTER) {
    auto it = raw.find(f.name);
    if (it == raw.end()) {
      out.push_back(std::string(f.name) + " 缺失");
      continue;
    }
    if (auto damaged = bytes ? controller::damaged_file_problem(f.name, it->second) : std::nullopt) {
      out.push_back(*damaged);
      continue;
    }
    json::Value& doc = docs.by_key(f.key);
    if (doc.is_null()) {
      try {
        doc = json::parse_bytes(it->second, json::Utf8Errors::Drop);
      } catch (const json::ParseError& e) {
        out.push_back(std::string(f.name) + " 已损坏：不是完整的 JSON（第 " + std::to_string(e.line) + " 行第 " +
                      std::to_string(e.column) + " 列起读不下去）");
        continue;
      }
    }
    if (!doc.is_object()) out.push_back(std::string(f.name) + " 已损坏：内容不是一份配置（应是一个 JSON 对象）");
  }
  return out;
}

}  // namespace klimora::webui
