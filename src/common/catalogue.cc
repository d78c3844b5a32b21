// The catalogues: one per language, each in a file per part of the program.
// Chinese is the default and the reference: every id has its Chinese text,
// and the English catalogue holds the same ids with the same placeholders
// (the catalogue check in tests/catalogue_check.py holds both to that).
#include <string_view>
#include <unordered_map>

#include "common/message.h"

namespace klimora::common {
namespace {

struct Entry {
  const char* id;
  const char* text;
};

const Entry ZH[] = {
#include "common/catalogue/zh/common.inc"
#include "common/catalogue/zh/controller.inc"
#include "common/catalogue/zh/native.inc"
#include "common/catalogue/zh/bacnet.inc"
#include "common/catalogue/zh/bulkadd.inc"
#include "common/catalogue/zh/deliver.inc"
#include "common/catalogue/zh/webui.inc"
#include "common/catalogue/zh/safedelete.inc"
#include "common/catalogue/zh/sheet.inc"
    {nullptr, nullptr},
};

const Entry EN[] = {
#include "common/catalogue/en/common.inc"
#include "common/catalogue/en/controller.inc"
#include "common/catalogue/en/native.inc"
#include "common/catalogue/en/bacnet.inc"
#include "common/catalogue/en/bulkadd.inc"
#include "common/catalogue/en/deliver.inc"
#include "common/catalogue/en/webui.inc"
#include "common/catalogue/en/safedelete.inc"
#include "common/catalogue/en/sheet.inc"
    {nullptr, nullptr},
};

const Entry* entries(Lang lang) { return lang == Lang::en ? EN : ZH; }

using Index = std::unordered_map<std::string_view, const char*>;

Index index_of(const Entry* e) {
  Index index;
  for (; e->id; ++e) index.emplace(e->id, e->text);
  return index;
}

const Index& index(Lang lang) {
  static const Index zh = index_of(ZH);
  static const Index en = index_of(EN);
  return lang == Lang::en ? en : zh;
}

}  // namespace

const char* catalogue_text(Lang lang, std::string_view id) noexcept {
  const Index& i = index(lang);
  auto it = i.find(id);
  return it == i.end() ? nullptr : it->second;
}

std::vector<std::string> catalogue_ids(Lang lang) {
  std::vector<std::string> ids;
  for (const Entry* e = entries(lang); e->id; ++e) ids.emplace_back(e->id);
  return ids;
}

}  // namespace klimora::common
