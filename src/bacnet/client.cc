/*
 * Reads BACnet devices over a Transport: find and locate discover a device with Who-Is (locate
 * also with a wildcard ReadProperty), transact sends one confirmed request and waits for its
 * matching reply, and read_into packs ReadSpecs into ReadPropertyMultiple batches, falling back to
 * read_single's one-property requests. The client's state is shared across calls: answered_ ends
 * the first-answer deadline in receive, next_invoke_ numbers requests, and name_room_ and
 * name_seen_, learnt from names in replies, size later batches. The Device passed in is also
 * changed in place, as read_into learns whether it takes ReadPropertyMultiple, whether one object
 * fits a reply, and how many objects a batch may hold. A stop predicate in the options is polled
 * throughout and ends any call with Stopped.
 */
#include "bacnet/client.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace klimora::bacnet {

namespace {

using namespace std::chrono_literals;

// Reject and Abort reasons (BACnetRejectReason, BACnetAbortReason).
constexpr uint8_t REJECT_BUFFER_OVERFLOW = 1;
constexpr uint8_t REJECT_UNRECOGNIZED_SERVICE = 9;
constexpr uint8_t ABORT_BUFFER_OVERFLOW = 1;
constexpr uint8_t ABORT_SEGMENTATION_NOT_SUPPORTED = 4;
constexpr uint8_t ABORT_APDU_TOO_LONG = 11;
constexpr uint32_t ERROR_CLASS_SERVICES = 5;
constexpr uint32_t OUR_MAX_APDU = 1476;
constexpr uint32_t PROP_MAX_APDU_LENGTH_ACCEPTED = 62;
// How long a broadcast search listens for a second device with the same
// instance after the first answered.
constexpr auto TWIN_WAIT = 2000ms;
// A wait is cut into pieces this long while a stop may come.
constexpr auto STOP_POLL = 200ms;

// A kind of 0 means a Reject, any other an Abort; true only for the reasons that say the reply was
// too long, which read_into answers by splitting the batch.
bool too_long(uint8_t kind_reject_or_abort, uint8_t reason) {
  if (kind_reject_or_abort == 0) return reason == REJECT_BUFFER_OVERFLOW;
  return reason == ABORT_BUFFER_OVERFLOW || reason == ABORT_SEGMENTATION_NOT_SUPPORTED || reason == ABORT_APDU_TOO_LONG;
}

// The message carried by NoAnswer when nothing answered, naming the endpoint that was asked.
common::Message silent_text(const Endpoint& at) {
  return common::Message("bacnet.gateway_silent", {{"gateway", endpoint_text(at)}});
}

// Where a datagram really comes from: a BBMD's Forwarded-NPDU names it.
Endpoint origin(const Datagram& d, const Npdu& n) {
  // The pair holds the original sender's address and port.
  if (n.forwarded_from) return Endpoint{n.forwarded_from->first, n.forwarded_from->second};
  return d.from;
}

// Fields not set here, such as network and mac, keep their defaults, which marks a device reached
// directly.
Device device_at(const Endpoint& at, uint32_t instance, uint32_t max_apdu, uint32_t vendor) {
  Device d;
  d.at = at;
  d.instance = instance;
  d.max_apdu = max_apdu;
  d.vendor = vendor;
  return d;
}

// Two lowercase digits per byte, with the buffer holding two digits and the terminator; bytes 0x0a
// 0xff give "0aff".
std::string hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

}  // namespace

// Type above bit 22, instance in the low bits: type 8 with instance 5 gives (8 << 22) | 5 =
// 33554437, so a map keyed this way orders by type, then instance.
uint64_t object_key(ObjectId id) { return (uint64_t{id.type} << 22) | id.instance; }

common::Message device_message(const Device& d) {
  // A device reached directly is shown by its endpoint alone; one behind a router adds the network
  // and its MAC in hex.
  if (!d.network) return common::Message::verbatim(endpoint_text(d.at));
  return common::Message("bacnet.device_behind_router",
                         {{"endpoint", endpoint_text(d.at)}, {"network", *d.network}, {"mac", hex(d.mac)}});
}

std::string device_text(const Device& d) { return device_message(d).text(); }

// An upper estimate of one object's bytes in a ReadPropertyMultiple reply: an object name and a
// present value with name_room 20 gives 7 + (2 + 2 + 20 + 3) + (2 + 2 + 9) = 47.
size_t reply_allowance(const ReadSpec& spec, size_t name_room) {
  size_t n = 5 + 2;  // object identifier, list brackets
  for (uint32_t p : spec.properties) {
    // the property's tag, the value's brackets, then the value: a name its
    // room and the string's tag and character set, a present value room
    // for a double, anything else (an enumeration, status flags, an error)
    // five bytes
    n += (p < 256 ? 2 : 3) + 2;
    if (p == PROP_OBJECT_NAME || p == PROP_VENDOR_NAME) {
      n += name_room + 3;
    } else if (p == PROP_PRESENT_VALUE) {
      n += 9;
    } else {
      n += 5;
    }
  }
  return n;
}

// started_ is when the first-answer deadline in receive begins to run.
Client::Client(Transport& transport, ClientOptions options)
    : transport_(transport), options_(std::move(options)), started_(transport.now()) {}

void Client::check_stop() {
  if (options_.stop && options_.stop()) throw Stopped{};
}

// Until some device has answered, every wait is cut to what remains of options_.first_answer since
// construction, and once that is used up NoAnswer names `at`; a nullopt return is only a timeout,
// and the callers' loops then check their own deadlines.
std::optional<Datagram> Client::receive(std::chrono::milliseconds wait, const Endpoint& at) {
  check_stop();
  if (!answered_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + options_.first_answer -
                                                                            transport_.now());
    if (left <= 0ms) throw NoAnswer(silent_text(at));
    wait = std::min(wait, left);
  }
  // Short waits let check_stop run again within STOP_POLL of a stop.
  if (options_.stop) wait = std::min<std::chrono::milliseconds>(wait, STOP_POLL);
  return transport_.receive(wait);
}

Bytes Client::framed(const Device& device, const Bytes& apdu, bool expecting_reply) const {
  // A routed device is addressed to its network and MAC through the router at device.at; a direct
  // one gets a plain, non-broadcast frame.
  if (device.network) return frame_routed(apdu, *device.network, device.mac, expecting_reply);
  return frame(apdu, false, expecting_reply);
}

// Only object and vendor names count; the first name sets the room, later ones can only raise it:
// names of 12 and 30 bytes leave name_room_ at 34.
void Client::learn_names(const ObjectResult& r) {
  for (const PropertyResult& p : r.properties) {
    if (p.property != PROP_OBJECT_NAME && p.property != PROP_VENDOR_NAME) continue;
    for (const Value& v : p.values)
      if (auto* s = std::get_if<std::string>(&v)) {
        // a name of another character set may take more bytes than its text
        const size_t room = s->size() + 4;
        name_room_ = name_seen_ ? std::max(name_room_, room) : room;
        name_seen_ = true;
      }
  }
}

// Returns the first I-Am for the wanted instance (or any, without one); at a given endpoint an
// I-Am for another instance is kept and returned once an attempt's timeout passes with no match,
// and nullopt means retries + 1 silent attempts.
std::optional<Device> Client::find(const std::optional<Endpoint>& to, std::optional<uint32_t> instance) {
  const Bytes who = frame(instance ? encode_who_is(*instance, *instance) : encode_who_is(), !to, false);
  std::optional<Device> other;  // an I-Am from `to` for another instance
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    if (to) {
      transport_.send(*to, who);
    } else {
      transport_.broadcast(who);
    }
    const auto until = transport_.now() + options_.apdu_timeout;
    for (auto now = transport_.now(); now < until; now = transport_.now()) {
      // Each wait is only what is left of this attempt, since now is read again every turn.
      auto got = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), to.value_or(Endpoint{}));
      if (!got) continue;
      if (to && !(got->from == *to)) continue;
      try {
        auto npdu = unframe(got->bytes.data(), got->bytes.size());
        // Routed replies are skipped here; only locate records a device's network and MAC.
        if (!npdu || npdu->network_message || npdu->source_network) continue;
        Apdu apdu = decode_apdu(npdu->apdu, npdu->apdu_size);
        auto* u = std::get_if<Unconfirmed>(&apdu);
        if (!u || u->service != SERVICE_I_AM) continue;
        IAm i = decode_i_am(u->data, u->size);
        answered_ = true;
        // A max-APDU below 50 is raised to 50.
        Device d = device_at(origin(*got, *npdu), i.instance, std::max<uint32_t>(i.max_apdu, 50), i.vendor);
        if (!instance || i.instance == *instance) return d;
        if (to && !other) other = d;
      } catch (const DecodeError&) {
        continue;  // someone else's garbage is no answer
      }
    }
    if (other) return other;
  }
  return std::nullopt;
}

// At a typed address three probes go out: a local Who-Is, a Who-Is routed to the global network so
// a router there passes it on, and a wildcard ReadProperty of the device identifier; a broadcast
// sends only the Who-Is.
Search Client::locate(const std::optional<Endpoint>& to, std::optional<uint32_t> instance) {
  Search found;
  const Bytes who_apdu = instance ? encode_who_is(*instance, *instance) : encode_who_is();
  // The endpoint NoAnswer names when no address was typed.
  const Endpoint where = to.value_or(Endpoint{0xFFFFFFFFu, BACNET_PORT});
  // The wildcard read, by unicast, of the device's own identifier.
  const uint8_t wildcard_invoke = next_invoke_++;
  Bytes wildcard = encode_read_property(wildcard_invoke, OUR_MAX_APDU, ObjectId{DEVICE, MAX_INSTANCE},
                                        PROP_OBJECT_IDENTIFIER);
  // Keeps one device per address, the one that answered first.
  auto note = [](std::vector<Device>& list, const Device& d) {
    for (const Device& e : list)
      if (e.at == d.at && e.network == d.network && e.mac == d.mac) return;
    list.push_back(d);
  };
  // Set once a broadcast finds its device; it also ends the retry loop.
  std::optional<std::chrono::steady_clock::time_point> twins_until;
  for (int attempt = 0; attempt <= options_.retries && !twins_until; ++attempt) {
    check_stop();
    if (to) {
      transport_.send(*to, frame(who_apdu, false, false));
      transport_.send(*to, frame_routed(who_apdu, GLOBAL_NETWORK, {}, false));
      transport_.send(*to, frame(wildcard, false, true));
    } else {
      transport_.broadcast(frame(who_apdu, true, false));
    }
    auto until = transport_.now() + options_.apdu_timeout;
    for (auto now = transport_.now(); now < until; now = transport_.now()) {
      auto got = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), where);
      if (!got) continue;
      try {
        auto npdu = unframe(got->bytes.data(), got->bytes.size());
        if (!npdu || npdu->network_message) continue;
        const Endpoint from = origin(*got, *npdu);
        // At a typed address: from it, directly, forwarded from it or routed
        // by it.
        if (to && !(from == *to) && !(got->from == *to)) continue;
        Apdu apdu = decode_apdu(npdu->apdu, npdu->apdu_size);
        std::optional<Device> d;
        if (auto* u = std::get_if<Unconfirmed>(&apdu); u && u->service == SERVICE_I_AM) {
          IAm i = decode_i_am(u->data, u->size);
          // Behind a router the endpoint is the router that passed the reply on, with the network
          // and MAC kept to reach the device itself.
          d = device_at(npdu->source_network ? got->from : from, i.instance, std::max<uint32_t>(i.max_apdu, 50), i.vendor);
          if (npdu->source_network) {
            d->network = npdu->source_network;
            d->mac = npdu->source_address;
          }
        } else if (auto* a = std::get_if<ComplexAck>(&apdu);
                   a && to && !npdu->source_network && a->invoke_id == wildcard_invoke &&
                   a->service == SERVICE_READ_PROPERTY && !a->segmented) {
          ObjectResult r = decode_read_property_ack(a->data, a->size);
          if (r.properties.empty() || r.properties[0].values.empty()) continue;
          auto* id = std::get_if<ObjectId>(&r.properties[0].values[0]);
          if (!id || id->type != DEVICE) continue;
          // A max-APDU of 0 marks a device found by the wildcard read, so the read below asks for
          // the real value.
          d = device_at(from, id->instance, 0, 0);
        } else {
          continue;
        }
        answered_ = true;
        if (instance && d->instance != *instance) {
          // At a typed address, answers for other instances are kept in others; a broadcast drops
          // them.
          if (to) note(found.others, *d);
          continue;
        }
        if (!found.device) {
          found.device = d;
          // A typed address has one device, so the first answer ends the attempt.
          if (to) break;
          // A broadcast: listen a moment longer for a second device.
          twins_until = transport_.now() + TWIN_WAIT;
          until = std::min(until, *twins_until);
          // With no wanted instance the first answer is enough; with one, listening goes on up to
          // TWIN_WAIT, and any other address that claims the instance lands in twins.
          if (!instance) break;
          continue;
        }
        if (!(found.device->at == d->at && found.device->network == d->network && found.device->mac == d->mac))
          note(found.twins, *d);
      } catch (const DecodeError&) {
        continue;  // someone else's garbage is no answer
      }
    }
    // Any device or other instance ends the retries; only a silent attempt is repeated.
    if (found.device || !found.others.empty()) break;
  }
  // Found by the wildcard read: its max-APDU is asked for.
  if (found.device && found.device->max_apdu == 0) {
    // 50 stays if the read is refused or holds no unsigned value; a value read is clamped into 50
    // to OUR_MAX_APDU.
    found.device->max_apdu = 50;
    try {
      Outcome o = transact(*found.device, SERVICE_READ_PROPERTY,
                           encode_read_property(0, OUR_MAX_APDU, ObjectId{DEVICE, found.device->instance},
                                                PROP_MAX_APDU_LENGTH_ACCEPTED));
      if (o.kind == Outcome::ACK) {
        ObjectResult r = decode_read_property_ack(o.data.data(), o.data.size());
        if (!r.properties.empty() && !r.properties[0].values.empty())
          if (auto* n = std::get_if<uint64_t>(&r.properties[0].values[0]))
            found.device->max_apdu = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 50, OUR_MAX_APDU));
      }
    } catch (const DecodeError&) {
    }
  }
  return found;
}

Client::Outcome Client::transact(const Device& device, uint8_t service, const Bytes& apdu_in) {
  // Byte 2 of a confirmed request holds its invoke id, so each request is stamped with a fresh
  // one; next_invoke_ is eight bits and wraps after 256 requests.
  Bytes apdu = apdu_in;
  const uint8_t invoke = next_invoke_++;
  apdu[2] = invoke;
  const Bytes datagram = framed(device, apdu, true);
  // These counters count requests, not the resends of one request.
  if (service == SERVICE_READ_PROPERTY) ++sent_read_property;
  if (service == SERVICE_READ_PROPERTY_MULTIPLE) ++sent_read_property_multiple;
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    check_stop();
    // Each attempt resends the same datagram with the same invoke id, and NoAnswer follows retries
    // + 1 silent attempts.
    transport_.send(device.at, datagram);
    const auto until = transport_.now() + options_.apdu_timeout;
    for (auto now = transport_.now(); now < until; now = transport_.now()) {
      auto got = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), device.at);
      if (!got) continue;
      try {
        auto npdu = unframe(got->bytes.data(), got->bytes.size());
        if (!npdu || npdu->network_message) continue;
        // Only the device itself answers: from its endpoint, and behind a
        // router from its network and address there.
        if (!(origin(*got, *npdu) == device.at) && !(got->from == device.at)) continue;
        // A direct device's replies must carry no source network, and a routed one's must carry
        // its own network and MAC.
        if (npdu->source_network != device.network || (device.network && npdu->source_address != device.mac)) continue;
        Apdu reply = decode_apdu(npdu->apdu, npdu->apdu_size);
        Outcome o;
        if (auto* a = std::get_if<ComplexAck>(&reply)) {
          if (a->invoke_id != invoke || a->service != service) continue;
          answered_ = true;
          if (a->segmented) {
            // We never accept segments: the standard's answer to a server
            // that sends them anyway is an Abort, and the reply is lost.
            transport_.send(device.at, framed(device, encode_abort(invoke, ABORT_SEGMENTATION_NOT_SUPPORTED), false));
            ++sent_aborts;
            o.kind = Outcome::SEGMENTED;
            o.reason = ABORT_SEGMENTATION_NOT_SUPPORTED;
            return o;
          }
          o.data.assign(a->data, a->data + a->size);
          return o;
        }
        if (auto* e = std::get_if<ErrorPdu>(&reply)) {
          if (e->invoke_id != invoke || e->service != service) continue;
          answered_ = true;
          o.kind = Outcome::ERROR;
          o.error_class = e->error_class;
          o.error_code = e->error_code;
          return o;
        }
        if (auto* j = std::get_if<RejectPdu>(&reply)) {
          // A Reject is matched by invoke id alone, and only an Abort sent by the server counts.
          if (j->invoke_id != invoke) continue;
          answered_ = true;
          o.kind = Outcome::REJECT;
          o.reason = j->reason;
          return o;
        }
        if (auto* b = std::get_if<AbortPdu>(&reply)) {
          if (b->invoke_id != invoke || !b->from_server) continue;
          answered_ = true;
          o.kind = Outcome::ABORT;
          o.reason = b->reason;
          return o;
        }
      } catch (const DecodeError&) {
        continue;
      }
    }
  }
  throw NoAnswer(silent_text(device.at));
}

// One ReadProperty per property; after one reports an unknown object, the remaining properties get
// that same error without being asked, and any earlier results for the object are replaced.
void Client::read_single(Device& device, const ReadSpec& spec, std::map<uint64_t, ObjectResult>& out) {
  ObjectResult& result = out[object_key(spec.object)];
  result.object = spec.object;
  result.properties.clear();
  bool object_missing = false;
  for (uint32_t p : spec.properties) {
    PropertyResult pr;
    pr.property = p;
    if (object_missing) {
      pr.error = std::make_pair(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
      result.properties.push_back(std::move(pr));
      continue;
    }
    Outcome o = transact(device, SERVICE_READ_PROPERTY,
                         encode_read_property(0, OUR_MAX_APDU, spec.object, p));
    if (o.kind == Outcome::ACK) {
      try {
        ObjectResult one = decode_read_property_ack(o.data.data(), o.data.size());
        if (one.object == spec.object && !one.properties.empty() && one.properties[0].property == p) {
          pr.values = std::move(one.properties[0].values);
        } else {
          pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, ERROR_CODE_ABORT_OTHER);
        }
      } catch (const DecodeError&) {
        pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, ERROR_CODE_ABORT_OTHER);
      }
    } else if (o.kind == Outcome::ERROR) {
      pr.error = std::make_pair(o.error_class, o.error_code);
      object_missing = o.error_class == ERROR_CLASS_OBJECT && o.error_code == ERROR_CODE_UNKNOWN_OBJECT;
    } else if (o.kind == Outcome::SEGMENTED) {
      pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, ERROR_CODE_ABORT_SEGMENTATION);
    } else {
      pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, ERROR_CODE_ABORT_OTHER);
    }
    result.properties.push_back(std::move(pr));
  }
  learn_names(result);
}

std::map<uint64_t, ObjectResult> Client::read(Device& device, const std::vector<ReadSpec>& specs) {
  std::map<uint64_t, ObjectResult> out;
  read_into(device, specs, out);
  return out;
}

void Client::read_into(Device& device, const std::vector<ReadSpec>& specs, std::map<uint64_t, ObjectResult>& out,
                       const std::function<void(size_t)>& done) {
  // What a reply may hold: the smaller of the device's max-APDU and ours,
  // less the complex-ACK header.
  const size_t room = std::clamp<uint32_t>(device.max_apdu, 50, OUR_MAX_APDU) - 3;
  size_t next = 0, finished = 0;
  // Batches split after a reply that did not fit, read before new ones.
  std::deque<std::pair<size_t, size_t>> pending;  // [first, end) of specs
  auto finish = [&](size_t n) {
    finished += n;
    if (done) done(finished);
  };
  while (next < specs.size() || !pending.empty()) {
    size_t first, end;
    if (!pending.empty()) {
      std::tie(first, end) = pending.front();
      pending.pop_front();
    } else {
      // The next batch, planned with the names seen so far; before any was
      // seen, one object shows how long they are.
      first = next;
      end = next + 1;
      size_t used = reply_allowance(specs[first], name_room_);
      // Until a name has been seen the batch is a single object, so its reply teaches name_room_
      // before larger batches are planned.
      const size_t limit = name_seen_ ? device.batch_limit : 1;
      while (end < specs.size() && end - first < limit) {
        const size_t need = reply_allowance(specs[end], name_room_);
        if (used + need > room) break;
        used += need;
        ++end;
      }
      next = end;
    }
    const std::vector<ReadSpec> b(specs.begin() + static_cast<ptrdiff_t>(first),
                                  specs.begin() + static_cast<ptrdiff_t>(end));
    // A device known not to take ReadPropertyMultiple, or too small for one object's reply, is
    // read property by property.
    if (!device.read_multiple || !device.one_object_fits) {
      for (const ReadSpec& s : b) {
        read_single(device, s, out);
        finish(1);
      }
      continue;
    }
    Outcome o = transact(device, SERVICE_READ_PROPERTY_MULTIPLE, encode_read_property_multiple(0, OUR_MAX_APDU, b));
    bool split = false;
    if (o.kind == Outcome::ACK) {
      try {
        std::vector<ObjectResult> got = decode_read_property_multiple_ack(o.data.data(), o.data.size());
        for (ObjectResult& r : got) {
          learn_names(r);
          ObjectResult& into = out[object_key(r.object)];
          into.object = r.object;
          // Properties are appended, so an object spread over several results collects all of
          // them.
          for (PropertyResult& p : r.properties) into.properties.push_back(std::move(p));
        }
        finish(b.size());
        continue;
      } catch (const DecodeError&) {
        split = true;  // read it again in smaller pieces, or one by one
      }
    } else if (o.kind == Outcome::REJECT && o.reason == REJECT_UNRECOGNIZED_SERVICE) {
      // The device does not know the service; every later batch on this device is read one
      // property at a time.
      device.read_multiple = false;
    } else if (o.kind == Outcome::ERROR && o.error_class == ERROR_CLASS_SERVICES) {
      device.read_multiple = false;
    } else if (o.kind == Outcome::SEGMENTED || o.kind == Outcome::REJECT || o.kind == Outcome::ABORT) {
      // Too long means a segmented reply or an overflow Reject or Abort; any other Abort turns
      // ReadPropertyMultiple off for the device, any other Reject splits the batch.
      const bool overflow = o.kind == Outcome::SEGMENTED || too_long(o.kind == Outcome::REJECT ? 0 : 1, o.reason);
      split = overflow || o.kind == Outcome::REJECT;
      if (!split) device.read_multiple = false;
      if (overflow) {
        // Learnt for the batches still to come.
        if (b.size() == 1) {
          device.one_object_fits = false;
        } else {
          // An overflowing batch of 9 limits later new batches to 4 objects.
          device.batch_limit = std::max<size_t>(1, b.size() / 2);
        }
      }
    } else {
      // An Error for the whole request (some devices answer so when one of
      // its objects is unknown): each object on its own tells which.
      split = true;
    }
    // A batch of one that still must split has nothing left to halve, so it too is read one
    // property at a time.
    if (!device.read_multiple || !device.one_object_fits || (split && b.size() == 1)) {
      for (const ReadSpec& s : b) {
        read_single(device, s, out);
        finish(1);
      }
      continue;
    }
    // Both halves go to the front with the first half first: specs 10 to 19 become 10 to 14, then
    // 14 to 19.
    const size_t half = (end - first) / 2;
    pending.emplace_front(first + half, end);
    pending.emplace_front(first, first + half);
  }
}

}  // namespace klimora::bacnet
