// The hand-over sheet of the connected processor: read over a link of its
// own (the session's link is gone after a write), so it shows what the
// processor holds now, never what a preview would make. Reads only. The
// sheet read is kept with the session: the page's table asks for it a page
// at a time and its CSV is streamed from it, never built whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/fail.h"
#include "controller/config_set.h"
#include "controller/file_ops.h"
#include "json/json.h"
#include "controller/host_port.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "native_build/handover_sheet.h"
#include "bacnet/gateway_memory.h"
#include "webui/api.h"
#include "webui/bacnet_api.h"
#include "webui/session.h"
#include "webui/views.h"

namespace klimora::webui {

using common::Message;

namespace {

// The download's file name: the processor and the time of the read.
std::string csv_file_name(const native_build::HandoverSheet& sheet) {
  return download_name(Message("webui.sheet_file_prefix").text(), sheet.processor, sheet.time, ".csv");
}

// A page position of the request: a whole JSON number within [low, high],
// `fallback` when the member is absent.
size_t page_member(const json::Value& req, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  const json::Value* v = req.find(key);
  if (!v || v->is_null()) return static_cast<size_t>(fallback);
  if (!v->is_int() || v->as_int() < low || v->as_int() > high)
    throw common::Fail(Message("webui.sheet_page_not_whole", {{"max", SHEET_PAGE_MAX}}));
  return static_cast<size_t>(v->as_int());
}

// The sheet this page read before, when the request names it by its number.
KeptSheet named_sheet(const Session& sess, const json::Value& number) {
  KeptSheet kept = sess.sheet();
  if (kept.number == 0) throw common::Fail(Message("webui.sheet_not_exported"));
  if (!number.is_int() || number.as_int() != kept.number)
    throw common::Fail(Message("webui.sheet_replaced"));
  return kept;
}

}  // namespace

json::Value api_sheet(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const std::string processor = sess->processor;
  const size_t offset = page_member(req, "offset", 0, 0, INT64_MAX);
  const size_t limit = page_member(req, "limit", SHEET_PAGE, 1, SHEET_PAGE_MAX);
  KeptSheet kept;
  if (const json::Value* number = req.find("sheet"); number && !number->is_null()) {
    // A further page of the sheet already read: the processor is not read again.
    kept = named_sheet(*sess, *number);
  } else {
    std::shared_ptr<native_build::HandoverSheet> sheet;
    json::Value climate, locations;
    if (sess->copy) {
      // A copy is its own documents: the sheet for the contractor, printed
      // at the office, shows what the copy holds.
      auto raw = sess->raw();
      climate = json::parse_bytes(raw->at(controller::CONFIG_FILES[0].name), controller::SHEET_DECODING);
      locations = json::parse_bytes(raw->at(controller::CONFIG_FILES[3].name), controller::SHEET_DECODING);
    } else {
      // The documents are let go as soon as the sheet is made from them.
      std::optional<controller::Link> link;
      try {
        link.emplace(sess->adapter.open_another());
      } catch (const std::exception& e) {
        throw common::Fail(Message("webui.sheet_unreachable", {{"processor", processor}, {"cause", e.what()}}));
      }
      try {
        auto read = [&](const char* path) {
          return json::parse_bytes(link->sftp().read_file(path), controller::SHEET_DECODING);
        };
        climate = read(controller::CLIMATE);
        locations = read(controller::LOCATIONS);
      } catch (const std::exception& e) {
        link->close();
        throw common::Fail(Message("webui.read_failed", {{"cause", e.what()}}));
      }
      link->close();
    }
    sheet = std::make_shared<native_build::HandoverSheet>(native_build::handover_sheet(
        climate, locations, processor, native_build::sheet_time_text(c.clock.epoch())));
    if (auto r = bacnet::recall_gateway(gateways_file(c), processor); r && !r->time.empty())
      sheet->gateway = native_build::GatewayConfirmation{r->time, r->checked, r->confirmed, r->confirmed_on};
    kept.sheet = sheet;
    kept.number = sess->keep_sheet(std::move(sheet));
  }
  json::Value out = native_build::sheet_json(*kept.sheet, offset, limit);
  out.as_object().set("sheet", kept.number);
  out.as_object().set("csv_name", csv_file_name(*kept.sheet));
  return out;
}

SheetDownload sheet_download(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const json::Value* number = req.find("sheet");
  KeptSheet kept = named_sheet(*sess, number ? *number : json::Value());
  return SheetDownload{csv_file_name(*kept.sheet), kept.sheet};
}

}  // namespace klimora::webui
