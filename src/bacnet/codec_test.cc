// The codec against byte strings worked out from the BACnet standard (the
// encoding examples of annex F and the tag rules of clause 20.2).
#include "bacnet/codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace klimora::bacnet {
namespace {

Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

TEST(Encode, RequestsAsTheStandardSpellsThem) {
  struct Case {
    const char* what;
    Bytes got;
    const char* want;
  };
  const Case cases[] = {
      {"Who-Is, no range", encode_who_is(), "10 08"},
      {"Who-Is for device 6688", encode_who_is(6688, 6688), "10 08 0A 1A 20 1A 1A 20"},
      {"Who-Is for 0..4194303", encode_who_is(0, 4194303), "10 08 09 00 1B 3F FF FF"},
      // annex F: ReadProperty of analog-input 5's present-value, invoke 1, 206 octets
      {"ReadProperty AI 5 PV", encode_read_property(1, 206, {ANALOG_INPUT, 5}, PROP_PRESENT_VALUE),
       "00 02 01 0C 0C 00 00 00 05 19 55"},
      {"ReadProperty AV 10102 units", encode_read_property(7, 1476, {ANALOG_VALUE, 10102}, PROP_UNITS),
       "00 05 07 0C 0C 00 80 27 76 19 75"},
      {"ReadProperty device 6688 vendor-name", encode_read_property(0, 480, {DEVICE, 6688}, PROP_VENDOR_NAME),
       "00 03 00 0C 0C 02 00 1A 20 19 79"},
      // annex F: ReadPropertyMultiple of analog-input 16, present-value and reliability
      {"ReadPropertyMultiple AI 16", encode_read_property_multiple(241, 1024, {{{ANALOG_INPUT, 16}, {85, 103}}}),
       "00 04 F1 0E 0C 00 00 00 10 1E 09 55 09 67 1F"},
      {"ReadPropertyMultiple two objects",
       encode_read_property_multiple(2, 50, {{{MULTI_STATE_VALUE, 10103}, {PROP_OBJECT_TYPE}}, {{ANALOG_INPUT, 10101}, {PROP_STATUS_FLAGS}}}),
       "00 00 02 0E 0C 04 C0 27 77 1E 09 4F 1F 0C 00 00 27 75 1E 09 6F 1F"},
      {"framed unicast, expecting a reply", frame(hex("00 05 01 0C"), false, true), "81 0A 00 0A 01 04 00 05 01 0C"},
      {"framed broadcast", frame(encode_who_is(), true, false), "81 0B 00 08 01 00 10 08"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.what;
}

TEST(Encode, TagsOfEveryLengthAndNumber) {
  struct Case {
    uint32_t number;
    bool context;
    uint32_t length;
    const char* want;
  };
  const Case cases[] = {
      {2, false, 1, "21"},         {9, true, 4, "9C"},         {7, false, 5, "75 05"},
      {7, false, 253, "75 FD"},    {7, false, 254, "75 FE 00 FE"}, {6, false, 65535, "65 FE FF FF"},
      {6, false, 65536, "65 FF 00 01 00 00"}, {20, true, 1, "F9 14"}, {15, false, 0, "F0 0F"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.tag(c.number, c.context, c.length);
    EXPECT_EQ(w.bytes(), hex(c.want)) << c.number << "/" << c.length;
    // and back
    if (c.length <= 16) {
      Bytes with = w.bytes();
      with.resize(with.size() + c.length);
      Reader rr(with.data(), with.size());
      Tag t = rr.next();
      EXPECT_EQ(t.number, c.number);
      EXPECT_EQ(t.context, c.context);
      EXPECT_EQ(t.length, c.length);
    }
  }
  Writer w;
  w.opening(3);
  w.closing(3);
  w.opening(20);
  w.closing(20);
  EXPECT_EQ(w.bytes(), hex("3E 3F FE 14 FF 14"));
}

TEST(Decode, ApplicationValues) {
  struct Case {
    const char* bytes;
    Value want;
  };
  const Case cases[] = {
      {"00", Null{}},
      {"10", false},
      {"11", true},
      {"21 48", uint64_t{72}},
      {"22 01 00", uint64_t{256}},
      {"31 B8", int64_t{-72}},
      {"32 FF 00", int64_t{-256}},
      {"44 42 90 00 00", 72.0f},
      {"55 08 40 52 00 00 00 00 00 00", 72.0},
      {"75 06 00 48 65 6C 6C 6F", std::string("Hello")},
      {"75 07 00 E6 B8 A9 E5 BA A6", std::string("温度")},
      {"75 05 04 6E 29 5E A6", std::string("温度")},       // UCS-2
      {"75 03 05 E9 74", std::string("\xC3\xA9t")},        // ISO 8859-1
      {"75 03 00 FF 41", std::string("\xEF\xBF\xBD" "A")},  // a bad UTF-8 byte becomes U+FFFD
      {"82 04 A0", BitString{{true, false, true, false}}},
      {"81 00", BitString{}},
      {"91 3E", Enumerated{62}},
      {"C4 00 C0 00 0F", ObjectId{3, 15}},
      {"62 12 34", Opaque{6, {0x12, 0x34}}},
  };
  for (const Case& c : cases) {
    Bytes b = hex(c.bytes);
    Reader r(b.data(), b.size());
    EXPECT_EQ(r.app_value(), c.want) << c.bytes;
    EXPECT_TRUE(r.at_end()) << c.bytes;
  }
}

TEST(Decode, MalformedValuesAreRefused) {
  const char* cases[] = {
      "",                // nothing
      "21",              // unsigned without its byte
      "20",              // unsigned of length 0
      "29 01 02 03 04 05 06 07 08 09",  // unsigned of 9 bytes
      "43 42 90 00",     // real of 3 bytes
      "12",              // boolean 2
      "75",              // extended length missing
      "75 FE 00",        // two-byte length cut short
      "75 05 00 41",     // string shorter than its length
      "70",              // character string without its set
      "81 04",           // bit string: unused bits without a byte
      "82 08 00",        // bit string: 8 unused bits
      "C3 00 00 01",     // object identifier of 3 bytes
      "1E",              // application opening tag
      "0E",              // context opening where a value belongs
      "95 05 01 02 03 04 05",  // enumerated of 5 bytes
  };
  for (const char* c : cases) {
    Bytes b = hex(c);
    Reader r(b.data(), b.size());
    EXPECT_THROW(r.app_value(), DecodeError) << c;
  }
}

TEST(Decode, DatagramsAndReplies) {
  // annex F: the ReadProperty-ACK of analog-input 5, present-value 72.0
  Bytes rp = hex("0C 00 00 00 05 19 55 3E 44 42 90 00 00 3F");
  ObjectResult r = decode_read_property_ack(rp.data(), rp.size());
  EXPECT_EQ(r.object, (ObjectId{ANALOG_INPUT, 5}));
  ASSERT_EQ(r.properties.size(), 1u);
  EXPECT_EQ(r.properties[0].property, 85u);
  ASSERT_EQ(r.properties[0].values.size(), 1u);
  EXPECT_EQ(r.properties[0].values[0], Value(72.0f));

  // annex F: the ReadPropertyMultiple-ACK of analog-input 16 (72.3, reliability 0)
  Bytes rpm = hex("0C 00 00 00 10 1E 29 55 4E 44 42 90 99 9A 4F 29 67 4E 91 00 4F 1F"
                  "0C 00 80 27 76 1E 29 55 5E 91 01 91 1F 5F 1F");
  auto m = decode_read_property_multiple_ack(rpm.data(), rpm.size());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].properties.size(), 2u);
  EXPECT_FLOAT_EQ(std::get<float>(m[0].properties[0].values[0]), 72.3f);
  EXPECT_EQ(m[0].properties[1].values[0], Value(Enumerated{0}));
  EXPECT_EQ(m[1].object, (ObjectId{ANALOG_VALUE, 10102}));
  EXPECT_EQ(m[1].properties[0].error, std::make_pair(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT));

  // I-Am of device 61: max-APDU 50, segmentation both, vendor 99
  Bytes iam_frame = hex("81 0B 00 13 01 00 10 00 C4 02 00 00 3D 21 32 91 00 21 63");
  auto n = unframe(iam_frame.data(), iam_frame.size());
  ASSERT_TRUE(n);
  Apdu a = decode_apdu(n->apdu, n->apdu_size);
  auto& u = std::get<Unconfirmed>(a);
  EXPECT_EQ(u.service, SERVICE_I_AM);
  IAm i = decode_i_am(u.data, u.size);
  EXPECT_EQ(i.instance, 61u);
  EXPECT_EQ(i.max_apdu, 50u);
  EXPECT_EQ(i.vendor, 99u);

  // routed through a router: the NPDU names the source network and address
  Bytes routed = hex("81 0A 00 11 01 08 00 05 01 07 10 00 C4 02 00 00 3D");
  auto rn = unframe(routed.data(), routed.size());
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->source_network, 5);
  EXPECT_EQ(rn->source_address, Bytes{7});

  struct Pdu {
    const char* bytes;
    size_t index;  // of the variant
  };
  const Pdu pdus[] = {
      {"20 05 0F", 1},              // SimpleACK
      {"50 01 0C 91 01 91 1F", 2},  // Error: object, unknown-object
      {"50 02 0E 0E 91 05 91 05 0F 1C 00 00 00 01", 2},  // RPM error, wrapped
      {"60 05 09", 3},              // Reject: unrecognized-service
      {"71 05 04", 4},              // Abort by the server
      {"3C 05 00 04 0E 0C", 0},     // segmented ComplexACK
      {"40 05 00 01", 6},           // SegmentACK: other
  };
  for (const Pdu& p : pdus) {
    Bytes b = hex(p.bytes);
    EXPECT_EQ(decode_apdu(b.data(), b.size()).index(), p.index) << p.bytes;
  }
  Bytes err = hex("50 02 0E 0E 91 05 91 05 0F");
  auto e = std::get<ErrorPdu>(decode_apdu(err.data(), err.size()));
  EXPECT_EQ(e.error_class, 5u);
  EXPECT_EQ(e.error_code, 5u);
}

TEST(Decode, MalformedDatagramsAreRefused) {
  const char* cases[] = {
      "82 0A 00 06 01 00",              // not BVLC type 0x81
      "81 0A 00 07 01 00",              // length claims more than there is
      "81 0A 00 05 01 00",              // length claims less
      "81 0A 00 06 02 00",              // NPDU version 2
      "81 0A 00 06 01 00",              // no APDU
      "81 0A 00 08 01 08 00 05",        // source network cut short
      "81 0A 00 0A 01 08 00 05 00 10",  // source address of length 0
      "81 0A 00 07 01 20 00",           // destination cut short
      "81 04 00 08 01 02 03 04",        // forwarded NPDU without its NPDU
      "81 0A 00 08 01 00 30 05",        // ComplexACK without its service
      "81 0A 00 0A 01 00 50 01 0C 91",  // Error without its code
      "81 0A 00 0B 01 00 10 00 C4 02 00",              // I-Am cut short
      "81 0A 00 0D 01 00 10 00 C4 00 00 00 3D",        // I-Am of an analog input
      "81 0A 00 0F 01 00 30 01 0E 0C 00 00 00 10 1E",  // RPM-ACK list never closed
      "81 0A 00 10 01 00 30 01 0E 0C 00 00 00 10 1E 29",     // property cut short
      "81 0A 00 12 01 00 30 01 0E 0C 00 00 00 10 1E 29 55 1F",  // neither value nor error
      "81 0A 00 11 01 00 30 01 0C 0C 00 00 00 05 19 55 3E",      // RP-ACK unclosed
      "81 0A 00 13 01 00 30 01 0C 0C 00 00 00 05 19 55 3E 4F 3F",  // mismatched closing
  };
  for (const char* c : cases) {
    Bytes b = hex(c);
    EXPECT_THROW(decode_datagram(b.data(), b.size()), DecodeError) << c;
  }
  // A BVLC result is no NPDU: nothing to decode, nothing wrong.
  Bytes result = hex("81 00 00 06 00 00");
  EXPECT_FALSE(unframe(result.data(), result.size()));
}

TEST(Decode, RoutedForwardedAndOptionalParts) {
  // A ReadAccessResult without its optional list of results.
  Bytes bare = hex("0C 00 00 00 10");
  auto results = decode_read_property_multiple_ack(bare.data(), bare.size());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].object, (ObjectId{0, 16}));
  EXPECT_TRUE(results[0].properties.empty());

  // An I-Am a BBMD forwarded from 10.1.2.3:47808, routed from network 5,
  // address 0x0A.
  Bytes fwd = hex("81 04 00 19 0A 01 02 03 BA C0 01 08 00 05 01 0A 10 00 C4 02 00 1A 20 22 05");
  auto n = unframe(fwd.data(), fwd.size());
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->forwarded_from);
  EXPECT_EQ(n->forwarded_from->first, 0x0A010203u);
  EXPECT_EQ(n->forwarded_from->second, 47808);
  EXPECT_EQ(n->source_network, 5);
  EXPECT_EQ(n->source_address, Bytes{0x0A});

  // A request for a device behind a router names its network and address
  // and a hop count; the global Who-Is names network 0xFFFF with no address.
  Bytes routed = frame_routed(encode_read_property(7, 1476, {8, 6688}, 77), 5, Bytes{0x0A}, true);
  EXPECT_EQ(routed, hex("81 0A 00 16 01 24 00 05 01 0A FF 00 05 07 0C 0C 02 00 1A 20 19 4D"));
  Bytes who = frame_routed(encode_who_is(), GLOBAL_NETWORK, {}, false);
  EXPECT_EQ(who, hex("81 0A 00 0C 01 20 FF FF 00 FF 10 08"));
  EXPECT_EQ(encode_abort(9, 4), hex("70 09 04"));
}

TEST(Decode, DeepNestingIsSkippedWithoutRecursion) {
  // A ReadProperty-ACK whose value is 100000 nested constructed elements.
  Bytes b = hex("0C 00 00 00 05 19 55 3E");
  for (int i = 0; i < 100000; ++i) b.push_back(0x0E);
  for (int i = 0; i < 100000; ++i) b.push_back(0x0F);
  b.push_back(0x3F);
  ObjectResult r = decode_read_property_ack(b.data(), b.size());
  EXPECT_TRUE(r.properties[0].values.empty());
}

TEST(Values, AsTheOperatorReadsThem) {
  EXPECT_EQ(value_text(Value(21.5f)), "21.5");
  EXPECT_EQ(value_text(Value(uint64_t{3})), "3");
  EXPECT_EQ(value_text(Value(BitString{{false, true, false, false}})), "0100");
  EXPECT_EQ(max_apdu_code(1476), 5);
  EXPECT_EQ(max_apdu_code(480), 3);
  EXPECT_EQ(max_apdu_code(479), 2);
  EXPECT_EQ(max_apdu_octets(1), 128u);
}

}  // namespace
}  // namespace klimora::bacnet
