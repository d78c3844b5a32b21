// The hand-over sheet of the connected processor: read over a link of its
// own (the session's link is gone after a write), so it shows what the
// processor holds now, never what a preview would make. Reads only.
#include <optional>

#include "common/fail.h"
#include "controller/file_ops.h"
#include "controller/host_port.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "native_build/handover_sheet.h"
#include "bacnet/gateway_memory.h"
#include "webui/api.h"
#include "webui/bacnet_api.h"
#include "webui/session.h"

namespace klimora::webui {

namespace {

// A file name for the download: the address and the time, without the
// characters Windows refuses in names.
std::string csv_name(const std::string& processor, const std::string& time) {
  std::string out = "交付单-";
  for (char ch : processor + "-" + time) {
    if (ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '\\') ch = '.';
    out += ch == ' ' ? '_' : ch;
  }
  return out + ".csv";
}

}  // namespace

json::Value api_sheet(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const std::string processor = sess->processor;
  std::optional<controller::Link> link;
  try {
    link.emplace(c.links.open(sess->host, sess->user, sess->password(), CONNECT_WAIT_S));
  } catch (const std::exception& e) {
    throw common::Fail("连不上 " + processor + "，读不到交付单（" + e.what() + "）。CH 若在重启，请等它起来后再导出");
  }
  json::Value climate, locations;
  try {
    climate = controller::read_json(link->sftp(), controller::CLIMATE);
    locations = controller::read_json(link->sftp(), controller::LOCATIONS);
  } catch (const std::exception& e) {
    link->close();
    throw common::Fail(std::string("已连上，但读配置失败：") + e.what());
  }
  link->close();

  auto sheet = native_build::handover_sheet(climate, locations, processor,
                                            native_build::sheet_time_text(c.clock.epoch()));
  if (auto r = bacnet::recall_gateway(gateways_file(c), processor); r && !r->time.empty())
    sheet.gateway = native_build::GatewayConfirmation{r->time, r->checked, r->confirmed};
  json::Value out = native_build::sheet_json(sheet);
  out.as_object().set("csv", native_build::sheet_csv(sheet));
  out.as_object().set("csv_name", csv_name(processor, sheet.time));
  return out;
}

}  // namespace klimora::webui
