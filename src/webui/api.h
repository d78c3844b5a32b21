// The console's operations, one per POST route. Each takes the console and
// the request's JSON object and returns its result's members in order (the
// server adds "ok"), or raises Fail with a text for the operator. Anything
// else they raise is an internal failure, answered with its type name and text.
#pragma once

#include "json/value.h"
#include "webui/console.h"

namespace klimora::webui {

json::Value api_connect(Console& console, const json::Value& req);
json::Value api_state(Console& console, const json::Value& req);
json::Value api_disconnect(Console& console, const json::Value& req);
json::Value api_preview(Console& console, const json::Value& req);
json::Value api_apply(Console& console, const json::Value& req);
json::Value api_status(Console& console, const json::Value& req);
// The hand-over sheet of the processor as it is now (sheet_api.cc).
json::Value api_sheet(Console& console, const json::Value& req);
json::Value api_backups(Console& console, const json::Value& req);
json::Value api_restore(Console& console, const json::Value& req);

}  // namespace klimora::webui
