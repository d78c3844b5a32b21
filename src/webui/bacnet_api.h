// POST /api/bacnet: the BACnet check of the HVAC gateway for the connected
// processor. {"address": "IP[:port]", "zones": N} asks the gateway (an empty
// address: a broadcast Who-Is for the template's device instance) whether each
// zone's seven objects are there; the reply carries "device", "zones",
// "summary" and "missing". {"recall": true} only answers what is remembered
// for this processor ("address", "time", "summary", "missing"). The check is
// advisory: it reads the gateway only, never the processor, and blocks
// nothing. The address and the last result are kept beside the host keys.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bacnet/transport.h"
#include "json/value.h"
#include "webui/console.h"

namespace klimora::webui {

json::Value api_bacnet(Console& console, const json::Value& req);

// The remembered gateways' file of a console: beside its host keys.
std::filesystem::path gateways_file(const Console& console);

}  // namespace klimora::webui
