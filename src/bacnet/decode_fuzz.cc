// libFuzzer target: the BACnet decoder takes whatever a network delivers.
// Any input must end in a decoded datagram or a DecodeError, never in a
// read out of bounds, a crash or a hang; what decodes must also survive the
// client's own use of it (the I-Am fields, the property values as text).
#include <cstddef>
#include <cstdint>

#include "bacnet/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klimora::bacnet;
  try {
    decode_datagram(data, size);
  } catch (const DecodeError&) {
  }
  // The same bytes as bare service data of each reply the client reads.
  try {
    for (const ObjectResult& o : decode_read_property_multiple_ack(data, size))
      for (const PropertyResult& p : o.properties)
        for (const Value& v : p.values) (void)value_text(v);
  } catch (const DecodeError&) {
  }
  try {
    ObjectResult o = decode_read_property_ack(data, size);
    for (const Value& v : o.properties.at(0).values) (void)value_text(v);
  } catch (const DecodeError&) {
  }
  try {
    (void)decode_i_am(data, size);
  } catch (const DecodeError&) {
  }
  try {
    (void)decode_apdu(data, size);
  } catch (const DecodeError&) {
  }
  return 0;
}
