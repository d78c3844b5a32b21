// The client and the zone check against a scripted device behind the
// transport seam: lost datagrams, strangers, a device that refuses
// ReadPropertyMultiple, one with a small max-APDU, missing objects and one
// of the wrong type.
#include "bacnet/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "bacnet/zone_check.h"
#include "common/fail.h"

namespace klimora::bacnet {
namespace {

using namespace std::chrono_literals;

// The value is a float for analog objects; for multi-state objects it is converted to an unsigned
// when it is encoded.
struct FakeObject {
  std::string name;
  float value = 0;  // analog; multi-state values are whole numbers
};

// A device on the fake network. It answers what the standard asks of it and
// counts what it was sent; its clock moves only while the client waits.
class FakeNet : public Transport {
 public:
  Endpoint device{0x7F000002, 47808};
  uint32_t instance = 6688;
  // Reported in the I-Am; any reply larger than this is answered with an Abort instead.
  uint32_t max_apdu = 1476;
  bool read_multiple = true;
  bool silent = false;
  // Counted after answers is reduced, so a dropped request still uses one of a limited number of
  // answers.
  int drop = 0;  // requests lost on the way
  // Set to 1 for a device that answers its first request and nothing after it.
  int answers = -1;  // how many more it answers; -1: all
  std::map<uint64_t, FakeObject> objects;
  std::vector<Bytes> sent;
  // Queued before every unicast reply the device gives, so the client meets them before the real
  // answer; broadcasts and dropped requests get none.
  std::vector<std::pair<Endpoint, Bytes>> strangers;  // delivered before each reply
  std::deque<Datagram> inbox;
  // Starts at the epoch and moves only in receive, so the time-outs the tests measure are exactly
  // the waits the client asked for.
  std::chrono::steady_clock::time_point clock{};
  int broadcasts = 0;

  void add(uint16_t type, uint32_t number, std::string name, float value = 0) {
    objects[object_key({type, number})] = FakeObject{std::move(name), value};
  }

  // Every datagram is recorded, even those that go nowhere, so the tests can count retries.
  void send(const Endpoint& to, const Bytes& datagram) override {
    sent.push_back(datagram);
    if (!(to == device) || silent || answers == 0) return;
    if (answers > 0) --answers;
    if (drop > 0) {
      --drop;
      return;
    }
    for (auto& [from, bytes] : strangers) inbox.push_back(Datagram{from, bytes});
    answer(datagram);
  }
  // A broadcast is always answered unless the device is silent; drop, answers and strangers apply
  // only to unicasts.
  void broadcast(const Bytes& datagram) override {
    ++broadcasts;
    sent.push_back(datagram);
    if (!silent) answer(datagram);
  }
  // An empty inbox stands for a time-out: the clock moves by the whole wait. A delivered datagram
  // costs 1 ms.
  std::optional<Datagram> receive(std::chrono::milliseconds wait) override {
    if (inbox.empty()) {
      clock += wait;
      return std::nullopt;
    }
    clock += 1ms;
    Datagram d = inbox.front();
    inbox.pop_front();
    return d;
  }
  std::chrono::steady_clock::time_point now() override { return clock; }

  // Framed as a reply, with no expecting-reply bit, and always from the device's own endpoint.
  void reply(const Bytes& apdu) { inbox.push_back(Datagram{device, frame(apdu, false, false)}); }

 private:
  // Application tag 4 with 4 bytes: the float's IEEE bits, most significant byte first.
  static void app_real(Writer& w, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    w.tag(4, false, 4);
    for (int i = 3; i >= 0; --i) w.bytes().push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  static void app_string(Writer& w, const std::string& s) {
    // The length counts the leading character set byte, 0 for UTF-8.
    w.tag(7, false, static_cast<uint32_t>(s.size() + 1));
    w.bytes().push_back(0);
    w.bytes().insert(w.bytes().end(), s.begin(), s.end());
  }
  // Writes the value, or returns false when the object or property is unknown.
  bool value(Writer& w, ObjectId id, uint32_t prop, uint32_t& err_class, uint32_t& err_code) {
    // The Device object with this instance answers only its name and vendor name; its other
    // properties fall through to the map, which normally has no Device entry, and so give
    // unknown-object.
    if (id.type == DEVICE && id.instance == instance) {
      if (prop == PROP_OBJECT_NAME) return app_string(w, "Gateway"), true;
      if (prop == PROP_VENDOR_NAME) return app_string(w, "Fake HVAC"), true;
    }
    auto it = objects.find(object_key(id));
    if (it == objects.end()) {
      err_class = ERROR_CLASS_OBJECT;
      err_code = ERROR_CODE_UNKNOWN_OBJECT;
      return false;
    }
    // Object types numbered up to ANALOG_VALUE count as analog: they get a REAL present value and
    // units.
    const bool analog = id.type <= ANALOG_VALUE;
    switch (prop) {
      case PROP_OBJECT_TYPE: w.app_enumerated(id.type); return true;
      case PROP_OBJECT_NAME: app_string(w, it->second.name); return true;
      case PROP_PRESENT_VALUE:
        if (analog) {
          app_real(w, it->second.value);
        } else {
          w.app_unsigned(static_cast<uint64_t>(it->second.value));
        }
        return true;
      // Application tag 8 with 2 bytes: 4 unused bits, then 00, which decodes as four false flags.
      case PROP_STATUS_FLAGS: w.bytes().insert(w.bytes().end(), {0x82, 0x04, 0x00}); return true;
      case PROP_UNITS:
        // Units are known only for analog objects; asked of a multi-state one, the request ends in
        // unknown-property below.
        if (analog) return w.app_enumerated(62), true;
        break;
    }
    err_class = ERROR_CLASS_PROPERTY;
    err_code = ERROR_CODE_UNKNOWN_PROPERTY;
    return false;
  }

  void answer(const Bytes& datagram) {
    auto npdu = unframe(datagram.data(), datagram.size());
    const uint8_t* a = npdu->apdu;
    const size_t n = npdu->apdu_size;
    // Any Who-Is gets an I-Am, whatever its range; vendor 999 is what
    // FindsTheDeviceAndIgnoresStrangers expects.
    if (a[0] == 0x10 && a[1] == SERVICE_WHO_IS) {
      Writer w;
      w.bytes() = {0x10, SERVICE_I_AM};
      w.app_object_id({DEVICE, instance});
      w.app_unsigned(max_apdu);
      w.app_enumerated(3);
      w.app_unsigned(999);
      reply(w.bytes());
      return;
    }
    // Everything else must be a confirmed request: byte 2 is its invoke id, byte 3 its service,
    // and the service data starts at byte 4.
    ASSERT_EQ(a[0], 0x00);
    const uint8_t invoke = a[2], service = a[3];
    Reader r(a + 4, n - 4);
    if (service == SERVICE_READ_PROPERTY_MULTIPLE && !read_multiple) {
      // A Reject with the request's invoke id; this is how a device refuses ReadPropertyMultiple.
      reply({0x60, invoke, 9});
      return;
    }
    Writer w;
    // A ComplexACK header echoing the invoke id and service; the service data follows.
    w.bytes() = {0x30, invoke, service};
    if (service == SERVICE_READ_PROPERTY) {
      ObjectId id = r.context_object_id(0);
      const uint32_t prop = static_cast<uint32_t>(r.context_unsigned(1));
      w.context_object_id(0, id);
      w.context_unsigned(1, prop);
      w.opening(3);
      uint32_t c = 0, e = 0;
      if (!value(w, id, prop, c, e)) {
        // An Error PDU with class and code as one-byte enumerated tags, unwrapped, which
        // decode_apdu reads as ReadProperty's own error form.
        reply({0x50, invoke, service, 0x91, static_cast<uint8_t>(c), 0x91, static_cast<uint8_t>(e)});
        return;
      }
      w.closing(3);
    } else {
      // The reply mirrors the request: objects and properties in the order asked, each property
      // with its value in [4] or its error in [5].
      while (!r.at_end()) {
        ObjectId id = r.context_object_id(0);
        w.context_object_id(0, id);
        r.expect_opening(1);
        w.opening(1);
        while (!r.peek_closing(1)) {
          const uint32_t prop = static_cast<uint32_t>(r.context_unsigned(0));
          w.context_unsigned(2, prop);
          Writer v;
          uint32_t c = 0, e = 0;
          if (value(v, id, prop, c, e)) {
            w.opening(4);
            w.bytes().insert(w.bytes().end(), v.bytes().begin(), v.bytes().end());
            w.closing(4);
          } else {
            w.opening(5);
            w.app_enumerated(c);
            w.app_enumerated(e);
            w.closing(5);
          }
        }
        r.expect_closing(1);
        w.closing(1);
      }
    }
    // The size check covers both services: a reply that does not fit becomes an Abort with the
    // server bit set, whose reason the next line names.
    if (w.bytes().size() > max_apdu) {
      reply({0x71, invoke, 4});  // segmentation-not-supported: it does not fit
      return;
    }
    reply(w.bytes());
  }
};

// Zones 1..n fully present on the fake device.
void add_zones(FakeNet& net, int zones) {
  // Zone z starts at 10000 + 100z + 1: zone 1 has temperature 10101, setpoint 10102 and
  // multi-state 10103 to 10107. Zone z's temperature is 20.5 + z, so zone 1 reads 21.5 and zone 4
  // reads 24.5.
  for (int z = 1; z <= zones; ++z) {
    const uint32_t base = 10000 + 100 * z + 1;
    net.add(ANALOG_INPUT, base, "Z" + std::to_string(z) + " temp", 20.5f + z);
    net.add(ANALOG_VALUE, base + 1, "Z" + std::to_string(z) + " setpoint", 22.0f);
    for (uint32_t k = 2; k < 7; ++k) net.add(MULTI_STATE_VALUE, base + k, "Z" + std::to_string(z) + " msv", 2);
  }
}

// Counts confirmed requests (first APDU byte 0) by the service byte at index 3; unconfirmed Who-Is
// requests are not counted.
int service_count(const FakeNet& net, uint8_t service) {
  int n = 0;
  for (const Bytes& d : net.sent) {
    auto npdu = unframe(d.data(), d.size());
    if (npdu->apdu[0] == 0x00 && npdu->apdu[3] == service) ++n;
  }
  return n;
}

TEST(Client, FindsTheDeviceAndIgnoresStrangers) {
  FakeNet net;
  // Someone else's I-Am and a broken datagram, from other endpoints.
  Writer w;
  w.bytes() = {0x10, SERVICE_I_AM};
  w.app_object_id({DEVICE, 1});
  w.app_unsigned(1476);
  w.app_enumerated(3);
  w.app_unsigned(1);
  // One stranger is another host's I-Am for instance 1; the other comes from the device's IP on
  // another port and is cut short after its third byte.
  net.strangers = {{Endpoint{0x7F000003, 47808}, frame(w.bytes(), false, false)},
                   {Endpoint{0x7F000002, 47809}, Bytes{0x81, 0x0A, 0x00}}};
  Client c(net, {});
  // A typed address: only an I-Am from that exact endpoint counts, so neither stranger is taken.
  auto d = c.find(net.device, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->instance, 6688u);
  EXPECT_EQ(d->vendor, 999u);
  EXPECT_EQ(d->at, net.device);
}

TEST(Client, TimeOutsAndRetries) {
  struct Case {
    const char* what;
    int drop;
    bool silent;
    bool answers;
    size_t sends;
  };
  // With the default 3 retries a request goes out at most four times: two drops leave the third
  // send answered, and four drops or silence use all four.
  const Case cases[] = {
      {"answers at once", 0, false, true, 1},
      {"two requests lost", 2, false, true, 3},
      {"all four lost", 4, false, false, 4},
      {"silent", 0, true, false, 4},
  };
  for (const Case& k : cases) {
    FakeNet net;
    net.drop = k.drop;
    net.silent = k.silent;
    Client c(net, {});
    const auto start = net.now();
    auto d = c.find(net.device, std::nullopt);
    EXPECT_EQ(d.has_value(), k.answers) << k.what;
    EXPECT_EQ(net.sent.size(), k.sends) << k.what;
    if (!k.answers) {
      // Four unanswered sends at the default 3000 ms time-out make 12000 ms, well inside the 28000
      // ms first-answer limit.
      EXPECT_EQ(net.now() - start, 12000ms) << k.what;
    }
  }
}

TEST(Client, ConfirmedRequestsRetryWithTheSameInvokeIdThenGiveUp) {
  FakeNet net;
  add_zones(net, 1);
  Client c(net, {});
  Device d = *c.find(net.device, std::nullopt);
  // Cleared so that only the read's own sends are counted.
  net.sent.clear();
  net.drop = 2;
  auto got = c.read(d, {{{ANALOG_INPUT, 10101}, {PROP_PRESENT_VALUE}}});
  ASSERT_EQ(net.sent.size(), 3u);
  // A retry repeats the bytes exactly, including the invoke id, so a late reply to any send still
  // matches.
  EXPECT_EQ(net.sent[0], net.sent[2]);  // the same request, the same invoke id
  // Zone 1's temperature is 20.5 + 1.
  EXPECT_EQ(std::get<float>(got[object_key({ANALOG_INPUT, 10101})].properties[0].values[0]), 21.5f);

  net.silent = true;
  net.sent.clear();
  // A silent device uses the first send and all three retries, then the client gives up with
  // NoAnswer.
  EXPECT_THROW(c.read(d, {{{ANALOG_INPUT, 10101}, {PROP_PRESENT_VALUE}}}), NoAnswer);
  EXPECT_EQ(net.sent.size(), 4u);
}

TEST(Client, RepliesWithAnotherInvokeIdOrFromElsewhereDoNotCount) {
  FakeNet net;
  add_zones(net, 1);
  Client c(net, {});
  Device d = *c.find(net.device, std::nullopt);
  // A complex ACK for invoke id 200 from the device, and a well-formed
  // answer for the right id from a stranger.
  Writer stale;
  // The right device and the right service, but a different invoke id: the client must keep
  // waiting.
  stale.bytes() = {0x30, 200, SERVICE_READ_PROPERTY_MULTIPLE};
  stale.context_object_id(0, {ANALOG_INPUT, 10101});
  stale.opening(1);
  stale.closing(1);
  net.strangers = {{net.device, frame(stale.bytes(), false, false)},
                   {Endpoint{0x7F000009, 47808}, frame(Bytes{0x71, 1, 4}, false, false)}};
  auto got = c.read(d, {{{ANALOG_INPUT, 10101}, {PROP_OBJECT_NAME}}});
  // The name comes from the real reply, so neither queued datagram was taken as the answer.
  EXPECT_EQ(value_text(got[object_key({ANALOG_INPUT, 10101})].properties[0].values[0]), "Z1 temp");
}

// A reply with the request's own invoke id counts only from the device's
// own address and port. A stranger's reject, abort or forged answer would
// otherwise turn the client to ReadProperty, split its request, or hand
// over the stranger's value.
TEST(Client, RepliesWithTheRequestsOwnInvokeIdFromElsewhereDoNotCount) {
  Writer forged;
  forged.bytes() = {0x30, 0, SERVICE_READ_PROPERTY_MULTIPLE};
  forged.context_object_id(0, {ANALOG_INPUT, 10101});
  forged.opening(1);
  forged.context_unsigned(2, PROP_OBJECT_NAME);
  forged.opening(4);
  const std::string name = "forged";
  forged.tag(7, false, static_cast<uint32_t>(name.size() + 1));
  forged.bytes().push_back(0);
  forged.bytes().insert(forged.bytes().end(), name.begin(), name.end());
  forged.closing(4);
  forged.closing(1);
  struct Reply {
    const char* what;
    Bytes apdu;  // invoke id 0: the id of the client's first request
  };
  const Reply replies[] = {
      {"reject", {0x60, 0, 9}},
      {"abort, segmentation not supported", {0x71, 0, 4}},
      {"a forged answer", forged.bytes()},
  };
  FakeNet model;
  // One endpoint differs only in its IP, the other only in its port; each must be refused on its
  // own.
  const Endpoint elsewhere[] = {{0x7F000009, model.device.port},
                                {model.device.ip, static_cast<uint16_t>(model.device.port + 1)}};
  for (const Endpoint& from : elsewhere) {
    for (const Reply& r : replies) {
      SCOPED_TRACE(std::string(r.what) + " from " + endpoint_text(from));
      FakeNet net;
      add_zones(net, 1);
      Client c(net, {});
      Device d = *c.find(net.device, std::nullopt);
      net.strangers = {{from, frame(r.apdu, false, false)}};
      // The read asks for one property of one object, so without strangers it costs exactly one
      // ReadPropertyMultiple.
      auto got = c.read(d, {{{ANALOG_INPUT, 10101}, {PROP_OBJECT_NAME}}});
      EXPECT_EQ(value_text(got[object_key({ANALOG_INPUT, 10101})].properties[0].values[0]), "Z1 temp");
      // If the reject had been believed, the client would have turned to ReadProperty; one RPM and
      // no RP sent show neither fallback nor split happened.
      EXPECT_TRUE(d.read_multiple);
      EXPECT_EQ(service_count(net, SERVICE_READ_PROPERTY_MULTIPLE), 1);
      EXPECT_EQ(service_count(net, SERVICE_READ_PROPERTY), 0);
      // The stranger used the id of the request the client really sent.
      for (const Bytes& sent : net.sent) {
        auto npdu = unframe(sent.data(), sent.size());
        if (npdu->apdu[0] == 0x00) {
          EXPECT_EQ(npdu->apdu[2], r.apdu[1]);
        }
      }
    }
  }
}

TEST(Client, FallsBackToReadPropertyWhenReadPropertyMultipleIsRejected) {
  FakeNet net;
  // The device rejects ReadPropertyMultiple, so the client must learn this from its first request
  // and switch.
  net.read_multiple = false;
  add_zones(net, 2);
  Client c(net, {});
  Device d = *c.find(net.device, std::nullopt);
  std::vector<ReadSpec> specs = {{{ANALOG_INPUT, 10101}, {PROP_OBJECT_NAME, PROP_PRESENT_VALUE}},
                                 {{ANALOG_VALUE, 10999}, {PROP_OBJECT_TYPE, PROP_OBJECT_NAME, PROP_PRESENT_VALUE}}};
  auto got = c.read(d, specs);
  // The refusal is stored on the Device, so later reads skip ReadPropertyMultiple.
  EXPECT_FALSE(d.read_multiple);
  EXPECT_EQ(service_count(net, SERVICE_READ_PROPERTY_MULTIPLE), 1);  // asked once, then never again
  // Two properties, then one for the unknown object: its other properties
  // are known missing without asking.
  EXPECT_EQ(service_count(net, SERVICE_READ_PROPERTY), 3);
  EXPECT_EQ(value_text(got[object_key({ANALOG_INPUT, 10101})].properties[0].values[0]), "Z1 temp");
  const auto& missing = got[object_key({ANALOG_VALUE, 10999})].properties;
  ASSERT_EQ(missing.size(), 3u);
  // The one unknown-object reply is copied to all three properties asked of that object.
  for (const auto& p : missing) EXPECT_EQ(p.error, std::make_pair(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT));
}

TEST(Client, RequestsAreSplitToFitTheDevicesMaxApdu) {
  // From the largest standard max-APDU down to the smallest, each forces a different batch size,
  // down to one property per request.
  for (uint32_t max_apdu : {1476u, 480u, 206u, 128u, 50u}) {
    FakeNet net;
    net.max_apdu = max_apdu;
    add_zones(net, 4);
    SiteCheck site = check_site(net, "127.0.0.2", std::nullopt, 4);
    EXPECT_EQ(problems(site), 0u) << max_apdu;
    // Four zones of seven objects all found, at every max-APDU.
    EXPECT_EQ(summary_line(site), "4 区里 4 区的 7 个对象都在") << max_apdu;
    // Zone 4's temperature: 20.5 + 4.
    EXPECT_EQ(value_text(*site.zones[3].objects[0].value), "24.5");
    // Every request the client sent fits the device's max-APDU too.
    for (const Bytes& b : net.sent) EXPECT_LE(b.size() - 6, std::max(max_apdu, 50u)) << max_apdu;
  }
}

TEST(ZoneCheck, MissingObjectsAndAWrongTypeAreTold) {
  for (bool rpm : {true, false}) {
    FakeNet net;
    net.read_multiple = rpm;
    add_zones(net, 3);
    // Zone 2 loses two of its multi-state objects, 10205 and 10206.
    net.objects.erase(object_key({MULTI_STATE_VALUE, 10205}));
    net.objects.erase(object_key({MULTI_STATE_VALUE, 10206}));
    net.objects.erase(object_key({ANALOG_VALUE, 10302}));
    // Zone 3's setpoint number now names a multi-state object, so it is found with the wrong type.
    net.add(MULTI_STATE_VALUE, 10302, "Z3 setpoint?", 1);
    SiteCheck site = check_site(net, "127.0.0.2:47808", std::nullopt, 3);
    // The switch to ReadProperty shows in the site result, and both paths must reach the same
    // findings.
    EXPECT_EQ(site.read_multiple, rpm);
    EXPECT_EQ(site.device_name, "Gateway");
    EXPECT_EQ(site.vendor_name, "Fake HVAC");
    EXPECT_EQ(problems(site), 3u);
    EXPECT_EQ(summary_line(site), "3 区里 1 区的 7 个对象都在；第 2 区缺 10205、10206；第 3 区 10302 是 MSV 多态值（应为 AV 模拟值）");
    // Zone 3, offset 1: object 10302.
    const ObjectCheck& wrong = site.zones[2].objects[1];
    EXPECT_FALSE(wrong.exists);
    EXPECT_EQ(wrong.found, MULTI_STATE_VALUE);
    EXPECT_EQ(wrong.name, "Z3 setpoint?");
    // Zone 2, offset 4: object 10205 = 10201 + 4.
    const ObjectCheck& gone = site.zones[1].objects[4];
    EXPECT_FALSE(gone.exists);
    EXPECT_FALSE(gone.found);
    const ObjectCheck& temp = site.zones[0].objects[0];
    EXPECT_TRUE(temp.exists);
    // 62 is the units the fake device gives every analog object.
    EXPECT_EQ(temp.units, 62u);
    ASSERT_TRUE(temp.status);
    // Four false flags, from the status-flags bytes the fake device sends.
    EXPECT_EQ(temp.status->bits, (std::vector<bool>{false, false, false, false}));
    json::Value j = site_json(site);
    EXPECT_EQ(j.find("missing")->as_int(), 3);
  }
}

// A site as a check left it, written by hand: `wrong` objects were found
// as a multi-state value, `missing` not found, `unknown` not read.
SiteCheck site_of(int64_t zones, const std::set<int64_t>& wrong, const std::set<int64_t>& missing,
                  const std::set<int64_t>& unknown) {
  SiteCheck site;
  // One device matching the fake one: instance 6688, its address and the two names it reports.
  site.devices.push_back(DeviceCheck{6688, true, "127.0.0.2:47808", "Gateway", "Fake HVAC", 7, true});
  for (int64_t z = 1; z <= zones; ++z) {
    ZoneCheck zc;
    zc.zone = z;
    zc.instance = 6688;
    for (int off = 0; off < 7; ++off) {
      ObjectCheck o;
      o.number = 10000 + 100 * z + 1 + off;
      o.expected = expected_type(off);
      // An unknown number counts as not read, neither present nor missing, unless it is also in
      // wrong.
      o.known = !unknown.count(o.number);
      if (wrong.count(o.number)) {
        // A wrong object is found but does not exist as expected, so it gets no value.
        o.found = MULTI_STATE_VALUE;
      } else if (o.known && !missing.count(o.number)) {
        o.found = o.expected;
        o.exists = true;
        // Only the first two offsets (temperature and setpoint) get a value and units.
        if (off < 2) {
          o.value = 21.5f;
          o.units = 62;
        }
      }
      zc.objects.push_back(o);
    }
    site.zones.push_back(zc);
  }
  return site;
}

TEST(ZoneCheck, SummaryInChineseAndEnglish) {
  struct Case {
    SiteCheck site;
    const char* zh;
    const char* en;
  };
  std::set<int64_t> many;  // zones 5 to 16 each lack their last object
  // Zones 5 to 16 each lack offset 6, such as 10507; twelve faulty zones leave 4 of 16 complete.
  for (int64_t z = 5; z <= 16; ++z) many.insert(10000 + 100 * z + 7);
  const Case cases[] = {
      {site_of(1, {}, {}, {}), "1 区里 1 区的 7 个对象都在", "1 of 1 zone has all 7 objects"},
      {site_of(3, {10302}, {10205, 10206}, {}),
       "3 区里 1 区的 7 个对象都在；第 2 区缺 10205、10206；第 3 区 10302 是 MSV 多态值（应为 AV 模拟值）",
       "1 of 3 zones have all 7 objects; zone 2: missing 10205, 10206; zone 3: 10302 is MSV multi-state value "
       "(should be AV analog value)"},
      {site_of(2, {10202}, {10205}, {10206, 10207}),
       "2 区里 1 区的 7 个对象都在；第 2 区缺 10205，10202 是 MSV 多态值（应为 AV 模拟值），读不出 10206、10207",
       "1 of 2 zones have all 7 objects; zone 2: missing 10205, 10202 is MSV multi-state value (should be AV analog "
       "value), unreadable 10206, 10207"},
      {site_of(2, {}, {}, {10101, 10102, 10103, 10104, 10105, 10106, 10107, 10203}),
       "2 区里 0 区的 7 个对象都在；第 2 区读不出 10203；1 区没有读出",
       "0 of 2 zones have all 7 objects; zone 2: unreadable 10203; 1 zone was not read"},
      {site_of(16, {}, many, {}),
       "16 区里 4 区的 7 个对象都在；第 5 区缺 10507；第 6 区缺 10607；第 7 区缺 10707；第 8 区缺 10807；第 9 区缺 10907；"
       "第 10 区缺 11007；第 11 区缺 11107；第 12 区缺 11207；第 13 区缺 11307；第 14 区缺 11407；"
       "另有 2 区缺对象、类型不对或读不出",
       "4 of 16 zones have all 7 objects; zone 5: missing 10507; zone 6: missing 10607; zone 7: missing 10707; "
       "zone 8: missing 10807; zone 9: missing 10907; zone 10: missing 11007; zone 11: missing 11107; "
       "zone 12: missing 11207; zone 13: missing 11307; zone 14: missing 11407; 2 more zones have objects missing, "
       "of the wrong type or unreadable"},
  };
  for (const Case& c : cases) {
    // summary_message renders in either language regardless of the thread's setting.
    EXPECT_EQ(summary_message(c.site).render(common::Lang::zh), c.zh);
    EXPECT_EQ(summary_message(c.site).render(common::Lang::en), c.en);
    // summary_line follows the thread's language, Chinese unless a scope says otherwise.
    EXPECT_EQ(summary_line(c.site), c.zh);
    common::LangScope en(common::Lang::en);
    EXPECT_EQ(summary_line(c.site), c.en);
    // The JSON summary is English even though the scope is already English.
    EXPECT_EQ(site_json(c.site).find("summary")->as_string(), c.en);
  }
}

TEST(ZoneCheck, TheTableInEnglishLinesUpUnderItsTitles) {
  SiteCheck site = site_of(2, {10202}, {10205}, {10206});
  // Shows that a device read without ReadPropertyMultiple is noted in the table's heading.
  site.devices[0].read_multiple = false;
  const std::string table = table_text(site, common::Lang::en);
  EXPECT_EQ(table,
            "BACnet device 6688  Gateway  vendor Fake HVAC  address 127.0.0.2:47808  (no ReadPropertyMultiple; read one "
            "property at a time)\n"
            "\n"
            "Zone Current   Setpoint  +1  +2  +3  +4  +5  +6  +7  \n"
            "1    21.5°C    21.5°C    ✓   ✓   ✓   ✓   ✓   ✓   ✓   \n"
            "2    21.5°C    -         ✓   ≠   ✓   ✓   ✗   ?   ✓   \n"
            "\n"
            "10202 is of type MSV multi-state value, should be AV analog value\n"
            "?: not readable or not read; counted neither as missing nor as there.\n"
            "1 of 2 zones have all 7 objects; zone 2: missing 10205, 10202 is MSV multi-state value (should be AV "
            "analog value), unreadable 10206\n");
  // The Chinese table keeps its columns: a Chinese character takes two.
  const std::string zh = table_text(site, common::Lang::zh);
  // Only fragments are checked in Chinese, at the padding that two-column characters need.
  EXPECT_NE(zh.find("\n区  当前温度  设定温度  +1  "), std::string::npos) << zh;
  EXPECT_NE(zh.find("\n2   21.5°C    -         ✓   ≠   "), std::string::npos) << zh;
  EXPECT_NE(zh.find("  (不支持 ReadPropertyMultiple，已逐项读取)\n"), std::string::npos) << zh;
}

TEST(ZoneCheck, RefusalsInEnglish) {
  // Messages render in English inside this scope.
  common::LangScope en(common::Lang::en);
  FakeNet net;
  net.silent = true;
  struct Case {
    std::string address;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.2", "The gateway 127.0.0.2:47808 did not answer BACnet Who-Is (device instance 6688)."},
      {"gateway.local", "Cannot read the gateway address \"gateway.local\": write an IP or IP:port"},
      {"", "No BACnet device on this network answered the Who-Is broadcast for device instance 6688."},
  };
  for (const Case& k : cases) {
    try {
      // The fake network is silent, so every case must end in a Fail.
      check_site(net, k.address, 6688u, 16);
      ADD_FAILURE() << k.address;
    } catch (const common::Fail& f) {
      EXPECT_NE(f.message().text().find(k.text), std::string::npos) << f.message().text();
      // Every refusal carries a non-empty code besides its text.
      EXPECT_FALSE(f.code().empty()) << f.message().text();
    }
  }
  try {
    check_site(net, "127.0.0.2", 6688u, 0);
    ADD_FAILURE() << "no zones";
  } catch (const common::Fail& f) {
    // text() follows the English scope, while what() stays in Chinese.
    EXPECT_EQ(f.message().text(), "Zone count out of range: 0");
    EXPECT_STREQ(f.what(), "区数超出范围：0");
  }
}

TEST(ZoneCheck, RefusalsForTheOperator) {
  FakeNet net;
  net.silent = true;
  struct Case {
    std::string address;
    const char* text;
  };
  // A port of 0 and an octet of 256 are refused like a host name: only a valid IP or IP:port is
  // accepted.
  const Case cases[] = {
      {"127.0.0.2", "网关 127.0.0.2:47808 没有应答"},
      {"gateway.local", "看不懂"},
      {"127.0.0.2:0", "看不懂"},
      {"127.0.0.256", "看不懂"},
      {"", "本网段没有 BACnet 设备应答设备实例 6688 的 Who-Is 广播"},
  };
  for (const Case& k : cases) {
    try {
      check_site(net, k.address, 6688u, 16);
      ADD_FAILURE() << k.address;
    } catch (const common::Fail& f) {
      // Without a language scope what() is Chinese.
      EXPECT_NE(std::string(f.what()).find(k.text), std::string::npos) << f.what();
    }
  }
  // A device that answers Who-Is, then nothing: the check ends within
  // 30 s and names the address.
  FakeNet mute;
  add_zones(mute, 16);
  // Only the first unicast is answered, so the device is found and then every later request goes
  // unanswered.
  mute.answers = 1;
  const auto start = mute.now();
  try {
    check_site(mute, "127.0.0.2", std::nullopt, 16);
    ADD_FAILURE() << "a mute device";
  } catch (const common::Fail& f) {
    EXPECT_NE(std::string(f.what()).find("127.0.0.2:47808 没有应答"), std::string::npos) << f.what();
  }
  // The fake clock moves only while the client waits, so this bounds the client's total waiting.
  EXPECT_LE(mute.now() - start, 30000ms);
}

TEST(ZoneCheck, BroadcastFindsTheInstanceAndUsesItsSource) {
  FakeNet net;
  add_zones(net, 1);
  SiteCheck site = check_site(net, "", 6688u, 1);
  // No address typed: one broadcast Who-Is and nothing more.
  EXPECT_EQ(net.broadcasts, 1);
  // The address comes from the I-Am's source endpoint.
  EXPECT_EQ(site.address, "127.0.0.2:47808");
  // The Who-Is asked for that instance only.
  auto npdu = unframe(net.sent[0].data(), net.sent[0].size());
  // The Who-Is sets both range ends to 6688, so only that instance should answer.
  EXPECT_EQ(Bytes(npdu->apdu, npdu->apdu + npdu->apdu_size), encode_who_is(6688, 6688));
}

}  // namespace
}  // namespace klimora::bacnet
