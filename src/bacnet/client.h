// A read-only BACnet/IP client: finds a device with Who-Is / I-Am (or, at a
// typed address, by reading the Device object through the wildcard
// instance) and reads properties with ReadPropertyMultiple, falling back to
// ReadProperty when the device rejects it or one object's reply does not
// fit. Requests are confirmed and never segmented; a segmented reply is
// aborted as the standard asks. Each request waits the APDU time-out and is
// sent again up to the retry count. Replies count only from the device's own
// endpoint (and, behind a router, its network and address there) with the
// request's invoke id. It has no write service at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bacnet/codec.h"
#include "bacnet/transport.h"
#include "common/message.h"

namespace klimora::bacnet {

// The device stopped answering, or never did: the message is for the
// operator; what() is its Chinese.
struct NoAnswer : std::runtime_error {
  explicit NoAnswer(common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message(std::move(message)) {}
  common::Message message;
};

// The operator asked to stop.
struct Stopped {};

struct ClientOptions {
  std::chrono::milliseconds apdu_timeout{3000};
  int retries = 3;  // sends after the first
  // A network from which nothing at all has come back by then ends the
  // conversation with NoAnswer. Once anything answered, only the time-outs
  // of each request count.
  std::chrono::milliseconds first_answer{28000};
  // Asked between requests and while waiting: true ends the conversation
  // with Stopped.
  std::function<bool()> stop;
};

struct Device {
  Endpoint at;
  uint32_t instance = 0;
  uint32_t max_apdu = 50;  // from its I-Am
  uint32_t vendor = 0;
  bool read_multiple = true;  // false once it refused ReadPropertyMultiple
  // False once the reply for a single object did not fit: from then on
  // every property is read on its own.
  bool one_object_fits = true;
  size_t batch_limit = SIZE_MAX;  // objects per request, learnt from a reply that did not fit
  // Behind a router: the device's network and its address there.
  std::optional<uint16_t> network;
  Bytes mac;
};

// "127.0.0.2:47808", or "127.0.0.2:47808 网络 5 地址 0a" (in Chinese) behind
// a router.
common::Message device_message(const Device& d);
// The same in the thread's current language.
std::string device_text(const Device& d);

// What a search for one device instance found.
struct Search {
  std::optional<Device> device;  // the one with the instance asked for
  std::vector<Device> others;    // at the typed address, with another instance
  std::vector<Device> twins;     // further devices that gave the same instance
};

class Client {
 public:
  Client(Transport& transport, ClientOptions options = {});

  // Who-Is to `to` (a broadcast when absent), for `instance` when given; the
  // device from the first fitting I-Am (from `to` itself when given; for a
  // wanted instance when one is given, else any). nullopt: no I-Am in time.
  std::optional<Device> find(const std::optional<Endpoint>& to, std::optional<uint32_t> instance);

  // The device `instance` (any device when absent). At a typed address: a
  // Who-Is to it for the local network and, through a router there, for
  // every network, and a ReadProperty of the wildcard Device object; the
  // I-Am that names the instance from that address (or forwarded from it by
  // a BBMD, or routed by a router there) counts, or the read when it names
  // the instance. Without an address: a broadcast Who-Is, and every I-Am
  // for the instance within a moment of the first, so that two devices with
  // the same instance are told.
  Search locate(const std::optional<Endpoint>& to, std::optional<uint32_t> instance);

  // Reads every property of every spec into `out` (results already there
  // stay). Each object's result lists its properties in the order asked,
  // each with values or the device's error; an object the device could not
  // send gets an error of the communication class. `done` hears how many
  // specs have been read so far. Throws NoAnswer when the device falls
  // silent and Stopped when asked to; what was read is in `out` by then.
  void read_into(Device& device, const std::vector<ReadSpec>& specs, std::map<uint64_t, ObjectResult>& out,
                 const std::function<void(size_t)>& done = {});
  std::map<uint64_t, ObjectResult> read(Device& device, const std::vector<ReadSpec>& specs);

  // Requests sent so far, by service: for tests and the summary line.
  int sent_read_property = 0, sent_read_property_multiple = 0, sent_aborts = 0;

 private:
  struct Outcome {
    enum Kind { ACK, ERROR, REJECT, ABORT, SEGMENTED } kind = ACK;
    Bytes data;  // the ACK's service data
    uint32_t error_class = 0, error_code = 0;
    uint8_t reason = 0;
  };
  Outcome transact(const Device& device, uint8_t service, const Bytes& apdu);
  void read_single(Device& device, const ReadSpec& spec, std::map<uint64_t, ObjectResult>& out);
  // The next datagram within `wait`, cut short by the first-answer limit
  // and by a stop.
  std::optional<Datagram> receive(std::chrono::milliseconds wait, const Endpoint& at);
  void check_stop();
  Bytes framed(const Device& device, const Bytes& apdu, bool expecting_reply) const;
  void learn_names(const ObjectResult& r);

  Transport& transport_;
  ClientOptions options_;
  uint8_t next_invoke_ = 0;
  std::chrono::steady_clock::time_point started_;
  bool answered_ = false;
  size_t name_room_ = 64;  // bytes a name is planned with; the longest seen once any was
  bool name_seen_ = false;
};

uint64_t object_key(ObjectId id);

// The reply allowance the client plans with for one object's properties,
// names counted at `name_room` bytes; ReadPropertyMultiple batches stay
// within the device's max-APDU by it.
size_t reply_allowance(const ReadSpec& spec, size_t name_room = 64);

// The communication-class error code a property gets when its reply could
// not be taken (abort-segmentation-not-supported), and the one for any
// other Abort or Reject (abort-other).
constexpr uint32_t ERROR_CLASS_COMMUNICATION = 7;
constexpr uint32_t ERROR_CODE_ABORT_SEGMENTATION = 54;
constexpr uint32_t ERROR_CODE_ABORT_OTHER = 56;

}  // namespace klimora::bacnet
