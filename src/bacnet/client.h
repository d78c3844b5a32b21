// A read-only BACnet/IP client: finds a device with Who-Is / I-Am and reads
// properties with ReadPropertyMultiple, falling back to ReadProperty when the
// device rejects it. Requests are confirmed, not segmented, and split so that
// each reply fits the device's max-APDU; each waits the APDU time-out and is
// sent again up to the retry count. Replies count only from the device's own
// endpoint with the request's invoke id. It has no write service at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bacnet/codec.h"
#include "bacnet/transport.h"

namespace klimora::bacnet {

// The device stopped answering, or never did: the text is for the operator.
struct NoAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  std::chrono::milliseconds apdu_timeout{3000};
  int retries = 3;  // sends after the first
  // The whole conversation ends with NoAnswer once this much time has passed.
  std::chrono::milliseconds budget{28000};
};

struct Device {
  Endpoint at;
  uint32_t instance = 0;
  uint32_t max_apdu = 50;  // from its I-Am
  uint32_t vendor = 0;
  bool read_multiple = true;  // false once it refused ReadPropertyMultiple
};

class Client {
 public:
  Client(Transport& transport, ClientOptions options = {});

  // Who-Is to `to` (a broadcast when absent), for `instance` when given; the
  // device from the first fitting I-Am (from `to` itself when given; for a
  // wanted instance when one is given, else any). nullopt: no I-Am in time.
  std::optional<Device> find(const std::optional<Endpoint>& to, std::optional<uint32_t> instance);

  // Reads every property of every spec. Each object's result lists its
  // properties in the order asked, each with values or the device's error.
  // Throws NoAnswer when the device falls silent.
  std::map<uint64_t, ObjectResult> read(Device& device, const std::vector<ReadSpec>& specs);

  // Requests sent so far, by service: for tests and the summary line.
  int sent_read_property = 0, sent_read_property_multiple = 0;

 private:
  struct Outcome {
    enum Kind { ACK, ERROR, REJECT, ABORT } kind = ACK;
    Bytes data;  // the ACK's service data
    uint32_t error_class = 0, error_code = 0;
    uint8_t reason = 0;
  };
  Outcome transact(const Device& device, uint8_t service, const Bytes& apdu);
  void read_single(Device& device, const ReadSpec& spec, std::map<uint64_t, ObjectResult>& out);
  void check_budget(const Endpoint& at);

  Transport& transport_;
  ClientOptions options_;
  uint8_t next_invoke_ = 0;
  std::chrono::steady_clock::time_point started_;
};

uint64_t object_key(ObjectId id);

// The reply allowance the client plans with for one object's properties;
// ReadPropertyMultiple batches stay within the device's max-APDU by it.
size_t reply_allowance(const ReadSpec& spec);

}  // namespace klimora::bacnet
