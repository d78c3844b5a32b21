// The console's operations, one per POST route. Each takes the request's
// JSON object and returns its result's members in order (the server adds
// "ok"), or raises Fail with a text for the operator. Anything else they
// raise is an internal failure, answered with its type name and text.
#pragma once

#include "json/value.h"

namespace klimora::webui {

json::Value api_connect(const json::Value& req);
json::Value api_state(const json::Value& req);
json::Value api_disconnect(const json::Value& req);
json::Value api_preview(const json::Value& req);
json::Value api_apply(const json::Value& req);
json::Value api_status(const json::Value& req);

// Whether the native template ships beside the program.
bool template_ok();

// How long apply waits before each read-back check (8 s, then 5 s); tests of
// the whole road set KLIMORA_READBACK_WAITS="0.5,0.5" to keep them short.
struct ReadbackWaits {
  double first = 8.0;
  double second = 5.0;
};
ReadbackWaits readback_waits();

}  // namespace klimora::webui

#include <string>
#include <vector>

#include "controller/sftp_client.h"

namespace klimora::webui {

// What the processor holds after a write, checked against the expected zone
// count: the registry, the gateway's children and the climate devices, and
// loads missing from their room's table. Empty when all is as written.
std::vector<std::string> read_back_problems(controller::SftpClient& sftp, int64_t n);

// Seconds of uptime in the console's "UPTIME" answer: the first h:m:s time
// (fractions cut off); 0 when there is none. Days are not counted.
int64_t parse_uptime(std::string_view text);

}  // namespace klimora::webui
