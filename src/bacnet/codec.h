// The BACnet/IP wire format, as the BACnet standard (ASHRAE 135, clauses 6,
// 20, 21 and annex J) lays it out: the BVLC header, the NPDU, the APDU
// headers, application and context tags, and the few services a read-only
// check needs (Who-Is, I-Am, ReadProperty, ReadPropertyMultiple, Error,
// Reject, Abort). Pure: bytes in, records out. The decoder takes any bytes a
// network can deliver and never reads past them; it reports what it cannot
// read as DecodeError. There is no encoder for a write service, on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace klimora::bacnet {

using Bytes = std::vector<uint8_t>;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Object types and properties the check uses (BACnetObjectType,
// BACnetPropertyIdentifier).
enum ObjectType : uint16_t {
  ANALOG_INPUT = 0,
  ANALOG_OUTPUT = 1,
  ANALOG_VALUE = 2,
  BINARY_INPUT = 3,
  BINARY_OUTPUT = 4,
  BINARY_VALUE = 5,
  DEVICE = 8,
  MULTI_STATE_INPUT = 13,
  MULTI_STATE_OUTPUT = 14,
  MULTI_STATE_VALUE = 19,
  INTEGER_VALUE = 45,
  LARGE_ANALOG_VALUE = 46,
  POSITIVE_INTEGER_VALUE = 48,
};
enum Property : uint32_t {
  PROP_OBJECT_IDENTIFIER = 75,
  PROP_OBJECT_NAME = 77,
  PROP_OBJECT_TYPE = 79,
  PROP_PRESENT_VALUE = 85,
  PROP_STATUS_FLAGS = 111,
  PROP_UNITS = 117,
  PROP_VENDOR_IDENTIFIER = 120,
  PROP_VENDOR_NAME = 121,
};
enum ConfirmedService : uint8_t { SERVICE_READ_PROPERTY = 12, SERVICE_READ_PROPERTY_MULTIPLE = 14 };
enum UnconfirmedService : uint8_t { SERVICE_I_AM = 0, SERVICE_WHO_IS = 8 };
// BACnetErrorClass / BACnetErrorCode values the check tells apart.
constexpr uint32_t ERROR_CLASS_OBJECT = 1;
constexpr uint32_t ERROR_CLASS_PROPERTY = 2;
constexpr uint32_t ERROR_CODE_UNKNOWN_OBJECT = 31;
constexpr uint32_t ERROR_CODE_UNKNOWN_PROPERTY = 32;
constexpr uint32_t MAX_INSTANCE = 0x3FFFFF;  // 22 bits; 4194303 is the wildcard

struct ObjectId {
  uint16_t type = 0;      // 10 bits
  uint32_t instance = 0;  // 22 bits
  bool operator==(const ObjectId&) const = default;
};

// One application-tagged value (BACnetApplicationDataValue).
struct BitString {
  std::vector<bool> bits;
  bool operator==(const BitString&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
// Octet strings, dates and times are kept as their content bytes.
struct Opaque {
  uint8_t tag = 0;
  Bytes content;
  bool operator==(const Opaque&) const = default;
};
struct Enumerated {
  uint32_t value = 0;
  bool operator==(const Enumerated&) const = default;
};
using Value = std::variant<Null, bool, uint64_t, int64_t, float, double, std::string, BitString, Enumerated, ObjectId,
                           Opaque>;
// The value as an operator reads it ("21.5", "3", "degrees 62" stays a number).
std::string value_text(const Value& v);

// --- tags -------------------------------------------------------------------

struct Tag {
  uint32_t number = 0;
  bool context = false;
  enum Kind { PRIMITIVE, OPENING, CLOSING } kind = PRIMITIVE;
  uint32_t length = 0;  // content length; for an application boolean its value
  size_t header = 0;    // bytes of the tag itself
};

// Appends tags and primitive values to a buffer.
class Writer {
 public:
  Bytes& bytes() { return out_; }
  void tag(uint32_t number, bool context, uint32_t length);
  void opening(uint32_t number);
  void closing(uint32_t number);
  void app_unsigned(uint64_t v);
  void app_enumerated(uint32_t v);
  void app_object_id(ObjectId id);
  void context_unsigned(uint32_t number, uint64_t v);
  void context_object_id(uint32_t number, ObjectId id);

 private:
  Bytes out_;
};

// Reads tags and values from a span of bytes; every read checks its length.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool at_end() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  Tag peek() const;
  Tag next();  // reads the tag header only
  bool peek_opening(uint32_t number) const;
  bool peek_closing(uint32_t number) const;
  bool peek_context(uint32_t number) const;
  void expect_opening(uint32_t number);
  void expect_closing(uint32_t number);
  uint64_t context_unsigned(uint32_t number);
  ObjectId context_object_id(uint32_t number);
  uint64_t app_unsigned();
  uint32_t app_enumerated();
  ObjectId app_object_id();
  Value app_value();  // one application-tagged value
  // Skips one element: a primitive, or an opening tag through its closing tag.
  void skip();
  uint8_t byte();
  const uint8_t* take(size_t n);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

uint64_t unsigned_of(const uint8_t* p, size_t n);

// --- BVLC and NPDU ----------------------------------------------------------

constexpr uint8_t BVLC_TYPE = 0x81;
enum BvlcFunction : uint8_t {
  BVLC_RESULT = 0x00,
  BVLC_FORWARDED_NPDU = 0x04,
  BVLC_ORIGINAL_UNICAST = 0x0A,
  BVLC_ORIGINAL_BROADCAST = 0x0B,
};

// An NPDU as received: where it came from on a remote network (when routed),
// the original B/IP source of a datagram a BBMD forwarded, and the APDU it
// carries; network-layer messages have no APDU.
struct Npdu {
  bool network_message = false;
  bool expecting_reply = false;
  std::optional<uint16_t> source_network;
  Bytes source_address;
  std::optional<std::pair<uint32_t, uint16_t>> forwarded_from;  // IPv4 (host order), port
  const uint8_t* apdu = nullptr;
  size_t apdu_size = 0;
};

// A whole BACnet/IP datagram around an APDU for the local network.
Bytes frame(const Bytes& apdu, bool broadcast, bool expecting_reply);
// The same for a device on a remote network behind a router: the NPDU names
// the destination network and the device's address on it (an empty address
// and network 0xFFFF: every network, every device).
constexpr uint16_t GLOBAL_NETWORK = 0xFFFF;
Bytes frame_routed(const Bytes& apdu, uint16_t network, const Bytes& address, bool expecting_reply);
// Strips BVLC and NPDU; throws DecodeError on anything malformed. A
// datagram that is no NPDU (a BVLC result, say) gives nullopt.
std::optional<Npdu> unframe(const uint8_t* data, size_t size);

// --- APDU -------------------------------------------------------------------

// Max-APDU codes of a confirmed request header (clause 20.1.2.5).
uint8_t max_apdu_code(uint32_t octets);
uint32_t max_apdu_octets(uint8_t code);

struct ReadSpec {
  ObjectId object;
  std::vector<uint32_t> properties;
};

Bytes encode_who_is(std::optional<uint32_t> low = std::nullopt, std::optional<uint32_t> high = std::nullopt);
Bytes encode_read_property(uint8_t invoke_id, uint32_t max_apdu, ObjectId object, uint32_t property);
Bytes encode_read_property_multiple(uint8_t invoke_id, uint32_t max_apdu, const std::vector<ReadSpec>& specs);
// The client's Abort of a transaction (a segmented reply it cannot take).
Bytes encode_abort(uint8_t invoke_id, uint8_t reason);

struct IAm {
  uint32_t instance = 0;
  uint32_t max_apdu = 0;
  uint32_t segmentation = 0;
  uint32_t vendor = 0;
};

// A property's outcome: values, or the error class and code the device gave.
struct PropertyResult {
  uint32_t property = 0;
  std::vector<Value> values;
  std::optional<std::pair<uint32_t, uint32_t>> error;  // class, code
};
struct ObjectResult {
  ObjectId object;
  std::vector<PropertyResult> properties;
};

// Every APDU the check may receive.
struct ComplexAck {
  uint8_t invoke_id = 0;
  uint8_t service = 0;
  bool segmented = false;
  const uint8_t* data = nullptr;  // service data, inside the datagram
  size_t size = 0;
};
struct SimpleAck {
  uint8_t invoke_id = 0;
  uint8_t service = 0;
};
struct ErrorPdu {
  uint8_t invoke_id = 0;
  uint8_t service = 0;
  uint32_t error_class = 0;
  uint32_t error_code = 0;
};
struct RejectPdu {
  uint8_t invoke_id = 0;
  uint8_t reason = 0;
};
struct AbortPdu {
  uint8_t invoke_id = 0;
  uint8_t reason = 0;
  bool from_server = false;
};
struct Unconfirmed {
  uint8_t service = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
struct OtherPdu {
  uint8_t type = 0;
};
using Apdu = std::variant<ComplexAck, SimpleAck, ErrorPdu, RejectPdu, AbortPdu, Unconfirmed, OtherPdu>;

Apdu decode_apdu(const uint8_t* data, size_t size);
IAm decode_i_am(const uint8_t* data, size_t size);
// A ReadProperty-ACK: the object, the property and its values.
ObjectResult decode_read_property_ack(const uint8_t* data, size_t size);
std::vector<ObjectResult> decode_read_property_multiple_ack(const uint8_t* data, size_t size);

// Decodes a whole datagram as far as it goes, for the fuzz target and tools:
// throws DecodeError on anything malformed.
void decode_datagram(const uint8_t* data, size_t size);

}  // namespace klimora::bacnet
