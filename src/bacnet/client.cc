#include "bacnet/client.h"

#include <algorithm>
#include <deque>

namespace klimora::bacnet {

namespace {

// Reject and Abort reasons (BACnetRejectReason, BACnetAbortReason).
constexpr uint8_t REJECT_BUFFER_OVERFLOW = 1;
constexpr uint8_t REJECT_UNRECOGNIZED_SERVICE = 9;
constexpr uint8_t ABORT_BUFFER_OVERFLOW = 1;
constexpr uint8_t ABORT_SEGMENTATION_NOT_SUPPORTED = 4;
constexpr uint8_t ABORT_APDU_TOO_LONG = 11;
constexpr uint32_t ERROR_CLASS_SERVICES = 5;
constexpr uint32_t ERROR_CLASS_COMMUNICATION = 7;
constexpr uint32_t OUR_MAX_APDU = 1476;

bool too_long(uint8_t kind_reject_or_abort, uint8_t reason) {
  if (kind_reject_or_abort == 0) return reason == REJECT_BUFFER_OVERFLOW;
  return reason == ABORT_BUFFER_OVERFLOW || reason == ABORT_SEGMENTATION_NOT_SUPPORTED || reason == ABORT_APDU_TOO_LONG;
}

std::string silent_text(const Endpoint& at) {
  return "网关 " + endpoint_text(at) + " 没有应答（BACnet/IP，UDP）。请确认地址、端口和网关已通电并在同一网段。";
}

}  // namespace

uint64_t object_key(ObjectId id) { return (uint64_t{id.type} << 22) | id.instance; }

size_t reply_allowance(const ReadSpec& spec) {
  size_t n = 5 + 2;  // object identifier, list brackets
  for (uint32_t p : spec.properties) {
    // property tag and value brackets, then the value: names get room for 64
    // bytes of text, everything else for a double or a bit string
    n += 3 + 2 + (p == PROP_OBJECT_NAME || p == PROP_VENDOR_NAME ? 68 : 10);
  }
  return n;
}

Client::Client(Transport& transport, ClientOptions options)
    : transport_(transport), options_(options), started_(transport.now()) {}

void Client::check_budget(const Endpoint& at) {
  if (transport_.now() - started_ > options_.budget) throw NoAnswer(silent_text(at));
}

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
      auto got = transport_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!got) break;
      if (to && !(got->from == *to)) continue;
      try {
        auto npdu = unframe(got->bytes.data(), got->bytes.size());
        // A device behind a router would need a routed address: not ours.
        if (!npdu || npdu->network_message || npdu->source_network) continue;
        Apdu apdu = decode_apdu(npdu->apdu, npdu->apdu_size);
        auto* u = std::get_if<Unconfirmed>(&apdu);
        if (!u || u->service != SERVICE_I_AM) continue;
        IAm i = decode_i_am(u->data, u->size);
        Device d{got->from, i.instance, std::max<uint32_t>(i.max_apdu, 50), i.vendor, true};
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

Client::Outcome Client::transact(const Device& device, uint8_t service, const Bytes& apdu_in) {
  Bytes apdu = apdu_in;
  const uint8_t invoke = next_invoke_++;
  apdu[2] = invoke;
  const Bytes datagram = frame(apdu, false, true);
  if (service == SERVICE_READ_PROPERTY) ++sent_read_property;
  if (service == SERVICE_READ_PROPERTY_MULTIPLE) ++sent_read_property_multiple;
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    check_budget(device.at);
    transport_.send(device.at, datagram);
    const auto until = transport_.now() + options_.apdu_timeout;
    for (auto now = transport_.now(); now < until; now = transport_.now()) {
      auto got = transport_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!got) break;
      if (!(got->from == device.at)) continue;  // only the device itself answers
      try {
        auto npdu = unframe(got->bytes.data(), got->bytes.size());
        if (!npdu || npdu->network_message) continue;
        Apdu reply = decode_apdu(npdu->apdu, npdu->apdu_size);
        Outcome o;
        if (auto* a = std::get_if<ComplexAck>(&reply)) {
          if (a->invoke_id != invoke || a->service != service) continue;
          if (a->segmented) {
            // We never accept segments; a device that sends them anyway is
            // treated as one whose reply did not fit.
            o.kind = Outcome::ABORT;
            o.reason = ABORT_SEGMENTATION_NOT_SUPPORTED;
            return o;
          }
          o.data.assign(a->data, a->data + a->size);
          return o;
        }
        if (auto* e = std::get_if<ErrorPdu>(&reply)) {
          if (e->invoke_id != invoke || e->service != service) continue;
          o.kind = Outcome::ERROR;
          o.error_class = e->error_class;
          o.error_code = e->error_code;
          return o;
        }
        if (auto* j = std::get_if<RejectPdu>(&reply)) {
          if (j->invoke_id != invoke) continue;
          o.kind = Outcome::REJECT;
          o.reason = j->reason;
          return o;
        }
        if (auto* b = std::get_if<AbortPdu>(&reply)) {
          if (b->invoke_id != invoke || !b->from_server) continue;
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

void Client::read_single(Device& device, const ReadSpec& spec, std::map<uint64_t, ObjectResult>& out) {
  ObjectResult& result = out[object_key(spec.object)];
  result.object = spec.object;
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
          pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, 0u);
        }
      } catch (const DecodeError&) {
        pr.error = std::make_pair(ERROR_CLASS_COMMUNICATION, 0u);
      }
    } else if (o.kind == Outcome::ERROR) {
      pr.error = std::make_pair(o.error_class, o.error_code);
      object_missing = o.error_class == ERROR_CLASS_OBJECT && o.error_code == ERROR_CODE_UNKNOWN_OBJECT;
    } else {
      pr.error = std::make_pair(ERROR_CLASS_SERVICES, static_cast<uint32_t>(o.reason));
    }
    result.properties.push_back(std::move(pr));
  }
}

std::map<uint64_t, ObjectResult> Client::read(Device& device, const std::vector<ReadSpec>& specs) {
  std::map<uint64_t, ObjectResult> out;
  // What a reply may hold: the smaller of the device's max-APDU and ours,
  // less the complex-ACK header.
  const size_t room = std::clamp<uint32_t>(device.max_apdu, 50, OUR_MAX_APDU) - 3;
  std::deque<std::vector<ReadSpec>> batches;
  std::vector<ReadSpec> batch;
  size_t used = 0;
  for (const ReadSpec& s : specs) {
    const size_t need = reply_allowance(s);
    if (!batch.empty() && used + need > room) {
      batches.push_back(std::move(batch));
      batch.clear();
      used = 0;
    }
    batch.push_back(s);
    used += need;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));

  while (!batches.empty()) {
    std::vector<ReadSpec> b = std::move(batches.front());
    batches.pop_front();
    if (!device.read_multiple) {
      for (const ReadSpec& s : b) read_single(device, s, out);
      continue;
    }
    Outcome o = transact(device, SERVICE_READ_PROPERTY_MULTIPLE, encode_read_property_multiple(0, OUR_MAX_APDU, b));
    bool split = false;
    if (o.kind == Outcome::ACK) {
      try {
        for (ObjectResult& r : decode_read_property_multiple_ack(o.data.data(), o.data.size())) {
          ObjectResult& into = out[object_key(r.object)];
          into.object = r.object;
          for (PropertyResult& p : r.properties) into.properties.push_back(std::move(p));
        }
        continue;
      } catch (const DecodeError&) {
        split = true;  // read it again in smaller pieces, or one by one
      }
    } else if (o.kind == Outcome::REJECT && o.reason == REJECT_UNRECOGNIZED_SERVICE) {
      device.read_multiple = false;
    } else if (o.kind == Outcome::ERROR && o.error_class == ERROR_CLASS_SERVICES) {
      device.read_multiple = false;
    } else if (o.kind == Outcome::REJECT || o.kind == Outcome::ABORT) {
      split = too_long(o.kind == Outcome::REJECT ? 0 : 1, o.reason) || o.kind == Outcome::REJECT;
      if (!split) device.read_multiple = false;
    } else {
      // An Error for the whole request (some devices answer so when one of
      // its objects is unknown): each object on its own tells which.
      split = true;
    }
    if (!device.read_multiple || (split && b.size() == 1)) {
      for (const ReadSpec& s : b) read_single(device, s, out);
      continue;
    }
    const size_t half = b.size() / 2;
    batches.emplace_front(b.begin() + static_cast<ptrdiff_t>(half), b.end());
    batches.emplace_front(b.begin(), b.begin() + static_cast<ptrdiff_t>(half));
  }
  return out;
}

}  // namespace klimora::bacnet
