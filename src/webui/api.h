// The console's operations, one per POST route. Each takes the console and
// the request's JSON object and returns its result's members in order (the
// server adds "ok"), or raises Fail with a text for the operator. Anything
// else they raise is an internal failure, answered with its type name and text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/journal.h"
#include "json/value.h"
#include "native_build/handover_sheet.h"
#include "webui/console.h"
#include "webui/session.h"

namespace klimora::webui {

json::Value api_connect(Console& console, const json::Value& req);
json::Value api_state(Console& console, const json::Value& req);
json::Value api_disconnect(Console& console, const json::Value& req);
json::Value api_preview(Console& console, const json::Value& req);
json::Value api_apply(Console& console, const json::Value& req);
json::Value api_status(Console& console, const json::Value& req);
// The hand-over sheet of the processor as it is now (sheet_api.cc), one
// page of its zones at a time ("offset", "limit"; "total" in the reply). A
// request without "sheet" reads the processor anew; one with the "sheet"
// number of an earlier reply pages that same read.
json::Value api_sheet(Console& console, const json::Value& req);
// Zones on a page of the sheet unless the page asks for another count, and
// the most it may ask for.
inline constexpr int64_t SHEET_PAGE = 100;
inline constexpr int64_t SHEET_PAGE_MAX = 1000;
// The route that streams the CSV of the sheet the request names by its
// "sheet" number; the server writes it piece by piece as it is produced.
inline constexpr const char* SHEET_CSV_ROUTE = "/api/sheet_csv";
struct SheetDownload {
  std::string name;  // the file name the download suggests
  std::shared_ptr<const native_build::HandoverSheet> sheet;
};
// What SHEET_CSV_ROUTE streams, or Fail for the operator.
SheetDownload sheet_download(Console& console, const json::Value& req);
json::Value api_backups(Console& console, const json::Value& req);
// The operator's decision on a write journal whose files were changed since
// its writer died ("action": "put_back" or "keep"), and the reboot into a
// configuration a settled journal finished (journal_api.cc).
json::Value api_journal(Console& console, const json::Value& req);
json::Value api_reboot(Console& console, const json::Value& req);
// The page's account of a settled journal: null when there was none.
json::Value journal_reply(const controller::Settlement& settled);
json::Value api_restore(Console& console, const json::Value& req);
// Planning at the office (office_api.cc): a session on a local copy of a
// processor's documents ("folder"); the last preview's request as a plan
// file's text ("name", "text"); a plan file's text planned on this
// session's documents and compared with the documents it was made on
// (the preview's reply with "plan").
json::Value api_open_copy(Console& console, const json::Value& req);
json::Value api_plan_save(Console& console, const json::Value& req);
json::Value api_plan_open(Console& console, const json::Value& req);

}  // namespace klimora::webui
