#include "webui/documents.h"

#include <stdexcept>

namespace klimora::webui {

json::Value& Docs::by_key(std::string_view key) {
  if (key == "climate") return climate;
  if (key == "devices") return devices;
  if (key == "system") return system;
  if (key == "locations") return locations;
  throw std::logic_error("no document " + std::string(key));
}

const json::Value& Docs::by_key(std::string_view key) const { return const_cast<Docs*>(this)->by_key(key); }

json::Value Docs::by_file_name() const {
  json::Object o;
  for (const auto& f : CLUSTER) o.set(f.name, by_key(f.key));
  return json::Value(std::move(o));
}

}  // namespace klimora::webui
