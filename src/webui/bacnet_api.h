// POST /api/bacnet: the BACnet check of the HVAC gateway for the connected
// processor. {"address": "IP[:port]", "zones": N} asks the BACnet device each
// of zones 1..N is bound to (the instance in the processor's documents as
// read at connect; for a zone not there, the template's) whether the zone's
// seven objects are there (an empty address: a broadcast Who-Is for those
// instances); the reply carries "device", "devices", "zones", "summary",
// "missing", "unknown", "stopped" and "notes". While it runs,
// {"progress": true} answers "running", "read" and "total" (zones), and
// {"stop": true} ends it, keeping what was read. {"recall": true} only
// answers what is remembered for this processor ("address", "time",
// "summary", "missing"). The check is advisory: it reads the gateway only,
// never the processor, and blocks nothing. The address and the last result
// are kept beside the host keys.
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

// The remembered gateways' file of a console: in the program directory, as
// for the command lines (one kept beside the host keys is moved there).
std::filesystem::path gateways_file(const Console& console);

}  // namespace klimora::webui
