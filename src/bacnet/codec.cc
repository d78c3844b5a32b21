/*
 * Encodes and decodes BACnet/IP datagrams in layers: the BVLC header and NPDU that frame an APDU,
 * the APDU header that names the PDU type and invoke id, and the tagged values inside the service
 * data. Writer appends tag headers and big-endian content to a byte vector. Reader walks a
 * borrowed buffer and reports every bound or tag it cannot accept as DecodeError through bad().
 * unframe and decode_apdu return views into the caller's bytes, so those bytes must outlive the
 * Npdu and Apdu built from them. The service decoders and decode_datagram build on those views.
 */
#include "bacnet/codec.h"

#include <charconv>
#include <cstring>

#include "common/message.h"

namespace klimora::bacnet {

namespace {

// Every decode failure goes through here, so a caller needs to catch only DecodeError for any
// malformed input.
[[noreturn]] void bad(const char* what) { throw DecodeError(what); }

// Writes the low n bytes of v, most significant first, and drops any higher bytes: v = 0x1234 with
// n = 2 gives 12 34.
void put_be(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fewest bytes that hold v, never fewer than one, so zero is sent as a single 00 byte; 255
// takes one byte and 256 takes two.
size_t unsigned_size(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Code points UTF-8 cannot carry (surrogates, or anything above U+10FFFF) become U+FFFD, so UCS-2
// and UCS-4 input never yields invalid UTF-8; U+00E9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 as sent, with every byte that starts no valid sequence replaced by
// U+FFFD, so that a name can go into a JSON reply as it is.
std::string clean_utf8(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4, and continuation bytes or F8 to FF give 0, which marks the byte invalid.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Indexed by length; rejecting a code point below the least for its length refuses overlong
    // forms, so C0 80 (zero in two bytes) is replaced rather than passed on.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      append_utf8(out, 0xFFFD);
      // Only the bad lead byte is consumed, so the bytes after it are judged again as possible
      // starts: E2 41 gives U+FFFD followed by 'A'.
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return out;
}

// A CharacterString's content: its character set byte, then the text.
std::string character_string(const uint8_t* p, size_t n) {
  // n counts the character set byte too, so empty content cannot say which set it is in.
  if (n == 0) bad("character string without its character set");
  const uint8_t set = p[0];
  ++p;
  --n;
  std::string out;
  switch (set) {
    case 0:  // ISO 10646 UTF-8
      return clean_utf8(p, n);
    case 3:  // UCS-4, big-endian
      // A trailing part too short for a whole unit is dropped without a replacement character; the
      // same holds for UCS-2 below.
      for (size_t i = 0; i + 4 <= n; i += 4) append_utf8(out, static_cast<uint32_t>(unsigned_of(p + i, 4)));
      return out;
    case 4:  // UCS-2, big-endian
      for (size_t i = 0; i + 2 <= n; i += 2) append_utf8(out, static_cast<uint32_t>(unsigned_of(p + i, 2)));
      return out;
    case 5:  // ISO 8859-1
      // Each ISO 8859-1 byte equals its code point, so 0xE9 is written as C3 A9.
      for (size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
      return out;
    default:  // double-byte sets and JIS: shown as what they are
      // For any other set the result is a message text naming the set number and the byte count,
      // never the bytes themselves.
      return common::Message("bacnet.unknown_character_set", {{"set", static_cast<int64_t>(set)}, {"bytes", n}}).text();
  }
}

}  // namespace

// Big-endian; the result is exact only for n up to 8, which is how the callers in this file bound
// n.
uint64_t unsigned_of(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One readable form per alternative; floats and doubles go through to_chars, which gives the
// shortest text that reads back to the same value, so 24.5f becomes "24.5". Opaque values are
// shown as lowercase hex without their tag number.
std::string value_text(const Value& v) {
  struct Visit {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(int64_t s) const { return std::to_string(s); }
    std::string operator()(float f) const {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, f);
      return std::string(buf, r.ptr);
    }
    std::string operator()(double d) const {
      char buf[40];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const BitString& b) const {
      std::string s;
      for (bool bit : b.bits) s.push_back(bit ? '1' : '0');
      return s;
    }
    std::string operator()(const Enumerated& e) const { return std::to_string(e.value); }
    std::string operator()(const ObjectId& o) const {
      return "(" + std::to_string(o.type) + "," + std::to_string(o.instance) + ")";
    }
    std::string operator()(const Opaque& o) const {
      static const char* hex = "0123456789abcdef";
      std::string s;
      for (uint8_t b : o.content) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
      }
      return s;
    }
  };
  return std::visit(Visit{}, v);
}

// --- Writer -----------------------------------------------------------------

void Writer::tag(uint32_t number, bool context, uint32_t length) {
  // The header byte carries the tag number in its high nibble, 0x08 for a context tag and the
  // length in the low three bits. Lengths above 4 use 5 there plus an extended length: tag(7,
  // false, 7) gives 75 07, and a length of 300 gives 254 then 01 2C.
  const uint8_t cls = context ? 0x08 : 0x00;
  const uint8_t lvt = length <= 4 ? static_cast<uint8_t>(length) : 5;
  // Numbers above 14 put 0xF in the nibble and the number in the next byte; the number is cut to
  // one byte.
  if (number <= 14) {
    out_.push_back(static_cast<uint8_t>((number << 4) | cls | lvt));
  } else {
    out_.push_back(static_cast<uint8_t>(0xF0 | cls | lvt));
    out_.push_back(static_cast<uint8_t>(number));
  }
  if (length > 4) {
    if (length <= 253) {
      out_.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
      out_.push_back(254);
      put_be(out_, length, 2);
    } else {
      out_.push_back(255);
      put_be(out_, length, 4);
    }
  }
}

// An opening tag is length-value-type 6 and a closing tag is 7, so opening(3) writes 3E and
// closing(3) writes 3F.
void Writer::opening(uint32_t number) {
  if (number <= 14) {
    out_.push_back(static_cast<uint8_t>((number << 4) | 0x0E));
  } else {
    out_.push_back(0xFE);
    out_.push_back(static_cast<uint8_t>(number));
  }
}

void Writer::closing(uint32_t number) {
  if (number <= 14) {
    out_.push_back(static_cast<uint8_t>((number << 4) | 0x0F));
  } else {
    out_.push_back(0xFF);
    out_.push_back(static_cast<uint8_t>(number));
  }
}

// Application tag 2 with the shortest content: 1476 is written as 22 05 C4.
void Writer::app_unsigned(uint64_t v) {
  const size_t n = unsigned_size(v);
  tag(2, false, static_cast<uint32_t>(n));
  put_be(out_, v, n);
}

void Writer::app_enumerated(uint32_t v) {
  const size_t n = unsigned_size(v);
  tag(9, false, static_cast<uint32_t>(n));
  put_be(out_, v, n);
}

// The type fills the top 10 bits and the instance the low 22; instance bits above MAX_INSTANCE are
// masked away.
void Writer::app_object_id(ObjectId id) {
  tag(12, false, 4);
  put_be(out_, (uint32_t{id.type} << 22) | (id.instance & MAX_INSTANCE), 4);
}

void Writer::context_unsigned(uint32_t number, uint64_t v) {
  const size_t n = unsigned_size(v);
  tag(number, true, static_cast<uint32_t>(n));
  put_be(out_, v, n);
}

void Writer::context_object_id(uint32_t number, ObjectId id) {
  tag(number, true, 4);
  put_be(out_, (uint32_t{id.type} << 22) | (id.instance & MAX_INSTANCE), 4);
}

// --- Reader -----------------------------------------------------------------

uint8_t Reader::byte() {
  // Every read goes through byte() or take(), so running past the end is always a DecodeError and
  // never an out-of-bounds read.
  if (p_ == end_) bad("datagram ends early");
  return *p_++;
}

// Returns a pointer into the borrowed buffer; it stays valid only while the caller's bytes do.
const uint8_t* Reader::take(size_t n) {
  if (n > left()) bad("datagram ends inside a value");
  const uint8_t* at = p_;
  p_ += n;
  return at;
}

// Decodes from a copy, so the position does not move; a malformed tag still throws here.
Tag Reader::peek() const {
  Reader copy = *this;
  return copy.next();
}

// Reads only the tag header and leaves the content for the caller to take. Tag number 15 means the
// real number follows in the next byte.
Tag Reader::next() {
  const uint8_t* start = p_;
  Tag t;
  const uint8_t b = byte();
  t.number = b >> 4;
  t.context = (b & 0x08) != 0;
  const uint8_t lvt = b & 0x07;
  if (t.number == 15) t.number = byte();
  if (t.context && lvt == 6) {
    t.kind = Tag::OPENING;
  } else if (t.context && lvt == 7) {
    t.kind = Tag::CLOSING;
  } else if (!t.context && t.number == 1) {
    if (lvt > 1) bad("boolean with a value other than 0 or 1");
    t.length = lvt;  // an application boolean carries its value here
  } else if (lvt == 5) {
    const uint8_t ext = byte();
    // Extended length: 254 introduces a two-byte length, 255 a four-byte one, and any other byte
    // is the length itself.
    if (ext == 254) {
      t.length = static_cast<uint32_t>(unsigned_of(take(2), 2));
    } else if (ext == 255) {
      t.length = static_cast<uint32_t>(unsigned_of(take(4), 4));
    } else {
      t.length = ext;
    }
  } else if (lvt > 5) {
    bad("application tag marked as opening or closing");
  } else {
    t.length = lvt;
  }
  // The header size counts an extended tag number and an extended length too, from 1 up to 7
  // bytes.
  t.header = static_cast<size_t>(p_ - start);
  const bool has_content = t.kind == Tag::PRIMITIVE && !(!t.context && t.number == 1);
  // A length claiming more bytes than remain is refused here, before any caller tries to take it.
  if (has_content && t.length > left()) bad("tag longer than the datagram");
  return t;
}

bool Reader::peek_opening(uint32_t number) const {
  if (at_end()) return false;
  Tag t = peek();
  return t.context && t.kind == Tag::OPENING && t.number == number;
}

bool Reader::peek_closing(uint32_t number) const {
  if (at_end()) return false;
  Tag t = peek();
  return t.context && t.kind == Tag::CLOSING && t.number == number;
}

bool Reader::peek_context(uint32_t number) const {
  if (at_end()) return false;
  Tag t = peek();
  return t.context && t.kind == Tag::PRIMITIVE && t.number == number;
}

void Reader::expect_opening(uint32_t number) {
  Tag t = next();
  if (!t.context || t.kind != Tag::OPENING || t.number != number) bad("expected an opening tag");
}

void Reader::expect_closing(uint32_t number) {
  Tag t = next();
  if (!t.context || t.kind != Tag::CLOSING || t.number != number) bad("expected a closing tag");
}

uint64_t Reader::context_unsigned(uint32_t number) {
  Tag t = next();
  if (!t.context || t.kind != Tag::PRIMITIVE || t.number != number) bad("expected a context tag");
  // One to eight bytes is all an unsigned of up to 64 bits can need, and it matches what
  // unsigned_of can hold.
  if (t.length < 1 || t.length > 8) bad("unsigned of a bad length");
  return unsigned_of(take(t.length), t.length);
}

ObjectId Reader::context_object_id(uint32_t number) {
  Tag t = next();
  if (!t.context || t.kind != Tag::PRIMITIVE || t.number != number) bad("expected a context tag");
  if (t.length != 4) bad("object identifier of a bad length");
  const uint32_t v = static_cast<uint32_t>(unsigned_of(take(4), 4));
  // The inverse of the packing in Writer: the type is the top 10 bits and the instance the low 22.
  return ObjectId{static_cast<uint16_t>(v >> 22), v & MAX_INSTANCE};
}

uint64_t Reader::app_unsigned() {
  Value v = app_value();
  if (auto* u = std::get_if<uint64_t>(&v)) return *u;
  // bad() never returns, so no value is needed after it; the same holds for the two decoders
  // below.
  bad("expected an unsigned value");
}

uint32_t Reader::app_enumerated() {
  Value v = app_value();
  if (auto* e = std::get_if<Enumerated>(&v)) return e->value;
  bad("expected an enumerated value");
}

ObjectId Reader::app_object_id() {
  Value v = app_value();
  if (auto* o = std::get_if<ObjectId>(&v)) return *o;
  bad("expected an object identifier");
}

Value Reader::app_value() {
  Tag t = next();
  if (t.context || t.kind != Tag::PRIMITIVE) bad("expected an application tag");
  // A boolean's value is the length field itself (0 or 1), so no content is taken.
  if (t.number == 1) return t.length == 1;
  const uint8_t* p = take(t.length);
  const size_t n = t.length;
  switch (t.number) {
    case 0:
      if (n != 0) bad("null with content");
      return Null{};
    case 2:
      if (n < 1 || n > 8) bad("unsigned of a bad length");
      return unsigned_of(p, n);
    case 3: {
      if (n < 1 || n > 8) bad("signed of a bad length");
      uint64_t u = unsigned_of(p, n);
      // Sign extension for short content: the one byte FF fills the upper bits with ones and reads
      // as -1.
      if (n < 8 && (p[0] & 0x80)) u |= ~uint64_t{0} << (8 * n);
      return static_cast<int64_t>(u);
    }
    case 4: {
      if (n != 4) bad("real of a bad length");
      const uint32_t bits = static_cast<uint32_t>(unsigned_of(p, 4));
      float f;
      // The four content bytes, read big-endian, are the IEEE 754 bit pattern and are copied into
      // the float unchanged.
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case 5: {
      if (n != 8) bad("double of a bad length");
      const uint64_t bits = unsigned_of(p, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case 7:
      return character_string(p, n);
    case 8: {
      if (n < 1) bad("bit string without its unused-bits count");
      const uint8_t unused = p[0];
      // The first content byte counts the unused low bits of the last byte; with no data bytes
      // that count must be 0.
      if (unused > 7 || (n == 1 && unused != 0)) bad("bit string with a bad unused-bits count");
      BitString b;
      for (size_t i = 1; i < n; ++i) {
        // Bits are taken most significant first, and the last byte loses its unused bits: content
        // 04 00 yields four false bits.
        const int keep = i + 1 == n ? 8 - unused : 8;
        for (int k = 0; k < keep; ++k) b.bits.push_back(((p[i] >> (7 - k)) & 1) != 0);
      }
      return b;
    }
    case 9:
      // Up to four bytes, so the value always fits in 32 bits.
      if (n < 1 || n > 4) bad("enumerated of a bad length");
      return Enumerated{static_cast<uint32_t>(unsigned_of(p, n))};
    case 10:
    case 11:
      if (n != 4) bad("date or time of a bad length");
      // Dates and times are kept raw with their tag number, since only value_text's hex form is
      // needed for them.
      return Opaque{static_cast<uint8_t>(t.number), Bytes(p, p + n)};
    case 12: {
      if (n != 4) bad("object identifier of a bad length");
      const uint32_t v = static_cast<uint32_t>(unsigned_of(p, 4));
      return ObjectId{static_cast<uint16_t>(v >> 22), v & MAX_INSTANCE};
    }
    default:  // octet strings and reserved tags
      // Only an extended tag number can exceed 15; octet strings and reserved numbers up to 15 are
      // kept raw.
      if (t.number > 15) bad("application tag number out of range");
      return Opaque{static_cast<uint8_t>(t.number), Bytes(p, p + n)};
  }
}

// Skips one element. A primitive takes its content, except a boolean, which has none. A
// constructed element is followed to its matching closing tag.
void Reader::skip() {
  Tag t = next();
  if (t.kind == Tag::CLOSING) bad("closing tag without its opening tag");
  if (t.kind == Tag::PRIMITIVE) {
    if (!(!t.context && t.number == 1)) take(t.length);
    return;
  }
  // Nested constructed data: depth-counted, not recursive, so that deep
  // nesting in a hostile datagram cannot exhaust the stack.
  std::vector<uint32_t> open{t.number};
  // Each opening pushes its number and each closing must match the top of the stack. Input that
  // ends before the stack empties throws from next().
  while (!open.empty()) {
    Tag u = next();
    if (u.kind == Tag::OPENING) {
      open.push_back(u.number);
    } else if (u.kind == Tag::CLOSING) {
      if (u.number != open.back()) bad("closing tag does not match its opening tag");
      open.pop_back();
    } else if (!(!u.context && u.number == 1)) {
      take(u.length);
    }
  }
}

// --- BVLC and NPDU ----------------------------------------------------------

Bytes frame(const Bytes& apdu, bool broadcast, bool expecting_reply) {
  // The BVLC length counts the whole datagram: 4 BVLC bytes, 2 NPDU bytes and the APDU, so a
  // 10-byte APDU gives a length of 16.
  Bytes out;
  const size_t total = 4 + 2 + apdu.size();
  out.push_back(BVLC_TYPE);
  out.push_back(broadcast ? BVLC_ORIGINAL_BROADCAST : BVLC_ORIGINAL_UNICAST);
  put_be(out, total, 2);
  out.push_back(0x01);                        // NPDU protocol version
  // 0x04 is the NPDU's expecting-reply bit; confirmed requests set it and replies do not.
  out.push_back(expecting_reply ? 0x04 : 0x00);  // no addresses, normal priority
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

std::optional<Npdu> unframe(const uint8_t* data, size_t size) {
  Reader r(data, size);
  if (r.byte() != BVLC_TYPE) bad("not a BACnet/IP datagram");
  const uint8_t function = r.byte();
  const size_t length = static_cast<size_t>(unsigned_of(r.take(2), 2));
  // The datagram must be exactly as long as its BVLC header says; trailing or missing bytes are an
  // error.
  if (length != size) bad("BVLC length differs from the datagram's");
  std::optional<std::pair<uint32_t, uint16_t>> forwarded;
  if (function == BVLC_FORWARDED_NPDU) {
    // A Forwarded-NPDU carries the original sender's B/IP address: 4 bytes of IPv4 address, then 2
    // bytes of port.
    const uint8_t* src = r.take(6);  // the original source's B/IP address
    forwarded = std::make_pair(static_cast<uint32_t>(unsigned_of(src, 4)), static_cast<uint16_t>(unsigned_of(src + 4, 2)));
  } else if (function != BVLC_ORIGINAL_UNICAST && function != BVLC_ORIGINAL_BROADCAST) {
    // Any other BVLC function (registration, results and the like) yields nullopt rather than an
    // error.
    return std::nullopt;
  }
  Npdu n;
  n.forwarded_from = forwarded;
  if (r.byte() != 0x01) bad("unknown NPDU protocol version");
  const uint8_t control = r.byte();
  n.network_message = (control & 0x80) != 0;
  n.expecting_reply = (control & 0x04) != 0;
  // 0x20 means a destination is present: the 2-byte network, a length byte and the address are
  // skipped, and a hop count follows the source.
  if (control & 0x20) {
    r.take(2);
    const uint8_t dlen = r.byte();
    r.take(dlen);
  }
  // 0x08 means a source is present: a routed reply names the device's network and its address
  // there, which the client matches against Device::network and mac.
  if (control & 0x08) {
    n.source_network = static_cast<uint16_t>(unsigned_of(r.take(2), 2));
    const uint8_t slen = r.byte();
    if (slen == 0) bad("source network without a source address");
    const uint8_t* s = r.take(slen);
    n.source_address.assign(s, s + slen);
  }
  if (control & 0x20) r.byte();  // hop count
  // A network-layer message carries a message type and, for types 0x80 and up, a vendor id; it has
  // no APDU, so apdu stays unset.
  if (n.network_message) {
    const uint8_t type = r.byte();
    if (type >= 0x80) r.take(2);  // vendor id
    return n;
  }
  if (r.at_end()) bad("NPDU without an APDU");
  n.apdu_size = r.left();
  // The APDU is the rest of the datagram and points into the caller's buffer.
  n.apdu = r.take(n.apdu_size);
  return n;
}

Bytes frame_routed(const Bytes& apdu, uint16_t network, const Bytes& address, bool expecting_reply) {
  // The destination address length is sent in a single byte.
  if (address.size() > 255) throw std::invalid_argument("a network address is at most 255 bytes");
  Bytes out;
  // 4 BVLC bytes, 2 NPDU bytes, then 2 of network and 1 of length, the address, and 1 hop count
  // byte: a 1-byte address and a 10-byte APDU give 21.
  const size_t total = 4 + 2 + 3 + address.size() + 1 + apdu.size();
  out.push_back(BVLC_TYPE);
  out.push_back(BVLC_ORIGINAL_UNICAST);
  put_be(out, total, 2);
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(0x20 | (expecting_reply ? 0x04 : 0x00)));  // destination present
  put_be(out, network, 2);
  out.push_back(static_cast<uint8_t>(address.size()));
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(255);  // hop count
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

// --- APDU -------------------------------------------------------------------

uint8_t max_apdu_code(uint32_t octets) {
  // Rounds down to the largest standard size the octets allow: 500 gives code 3 (480), and
  // anything under 128 gives 0 (50).
  if (octets >= 1476) return 5;
  if (octets >= 1024) return 4;
  if (octets >= 480) return 3;
  if (octets >= 206) return 2;
  if (octets >= 128) return 1;
  return 0;
}

uint32_t max_apdu_octets(uint8_t code) {
  // The inverse table; any code beyond it is read as the smallest size, 50.
  static constexpr uint32_t octets[] = {50, 128, 206, 480, 1024, 1476};
  return code < 6 ? octets[code] : 50;
}

namespace {

// The first byte is a confirmed request with its segmentation bits clear. The second byte holds
// the max-APDU code in its low bits, with max-segments left at 0.
Bytes confirmed_header(uint8_t invoke_id, uint32_t max_apdu, uint8_t service) {
  // Not segmented, no segmented response accepted: every reply must fit.
  return Bytes{0x00, max_apdu_code(max_apdu), invoke_id, service};
}

}  // namespace

Bytes encode_who_is(std::optional<uint32_t> low, std::optional<uint32_t> high) {
  Writer w;
  w.bytes() = {0x10, SERVICE_WHO_IS};
  // A range is sent only when both ends are given; otherwise the Who-Is is unranged and every
  // device may answer.
  if (low && high) {
    w.context_unsigned(0, *low);
    w.context_unsigned(1, *high);
  }
  return std::move(w.bytes());
}

Bytes encode_read_property(uint8_t invoke_id, uint32_t max_apdu, ObjectId object, uint32_t property) {
  Writer w;
  w.bytes() = confirmed_header(invoke_id, max_apdu, SERVICE_READ_PROPERTY);
  w.context_object_id(0, object);
  w.context_unsigned(1, property);
  return std::move(w.bytes());
}

Bytes encode_read_property_multiple(uint8_t invoke_id, uint32_t max_apdu, const std::vector<ReadSpec>& specs) {
  Writer w;
  w.bytes() = confirmed_header(invoke_id, max_apdu, SERVICE_READ_PROPERTY_MULTIPLE);
  for (const ReadSpec& s : specs) {
    w.context_object_id(0, s.object);
    w.opening(1);
    for (uint32_t p : s.properties) w.context_unsigned(0, p);
    w.closing(1);
  }
  return std::move(w.bytes());
}

// 0x70 is an Abort whose server bit is clear, so it is sent as coming from the client.
Bytes encode_abort(uint8_t invoke_id, uint8_t reason) { return Bytes{0x70, invoke_id, reason}; }

Apdu decode_apdu(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint8_t b0 = r.byte();
  // The high nibble is the PDU type. Confirmed requests and segment ACKs are not decoded and
  // become OtherPdu.
  switch (b0 >> 4) {
    case 1: {
      Unconfirmed u;
      u.service = r.byte();
      u.size = r.left();
      u.data = r.take(u.size);
      return u;
    }
    case 2: {
      SimpleAck a;
      a.invoke_id = r.byte();
      a.service = r.byte();
      return a;
    }
    case 3: {
      ComplexAck a;
      a.segmented = (b0 & 0x08) != 0;
      a.invoke_id = r.byte();
      // A segmented ACK carries a sequence number and a window size before the service; they are
      // skipped so that the service is still read.
      if (a.segmented) r.take(2);  // sequence number, proposed window size
      a.service = r.byte();
      a.size = r.left();
      // The service data points into the caller's buffer.
      a.data = r.take(a.size);
      return a;
    }
    case 5: {
      ErrorPdu e;
      e.invoke_id = r.byte();
      e.service = r.byte();
      // The services with their own error type (CreateObject,
      // WritePropertyMultiple, Add/RemoveListElement and a few others) wrap
      // the error in [0]; ReadProperty's and ReadPropertyMultiple's is bare.
      const bool wrapped = r.peek_opening(0);
      if (wrapped) r.expect_opening(0);
      e.error_class = r.app_enumerated();
      e.error_code = r.app_enumerated();
      if (wrapped) r.expect_closing(0);
      return e;
    }
    case 6: {
      RejectPdu j;
      j.invoke_id = r.byte();
      j.reason = r.byte();
      return j;
    }
    case 7: {
      AbortPdu a;
      a.from_server = (b0 & 0x01) != 0;
      a.invoke_id = r.byte();
      a.reason = r.byte();
      return a;
    }
    default:
      return OtherPdu{static_cast<uint8_t>(b0 >> 4)};
  }
}

IAm decode_i_am(const uint8_t* data, size_t size) {
  Reader r(data, size);
  IAm i;
  const ObjectId dev = r.app_object_id();
  if (dev.type != DEVICE) bad("I-Am for an object that is no device");
  i.instance = dev.instance;
  const uint64_t max_apdu = r.app_unsigned();
  // A max-APDU above 32 bits is clamped rather than refused.
  i.max_apdu = max_apdu > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(max_apdu);
  i.segmentation = r.app_enumerated();
  const uint64_t vendor = r.app_unsigned();
  // Vendor identifiers are 16-bit; a larger one rejects the whole I-Am.
  if (vendor > 0xFFFF) bad("vendor identifier out of range");
  i.vendor = static_cast<uint32_t>(vendor);
  return i;
}

namespace {

// Application values up to the closing tag `number`; constructed or
// context-tagged elements (which the check never asks for) are skipped.
std::vector<Value> values_until_closing(Reader& r, uint32_t number) {
  std::vector<Value> values;
  // At the end of input peek_closing is false, and the following peek throws, so a value list
  // without its closing tag is a DecodeError.
  while (!r.peek_closing(number)) {
    Tag t = r.peek();
    if (t.context || t.kind != Tag::PRIMITIVE) {
      r.skip();
    } else {
      values.push_back(r.app_value());
    }
  }
  r.expect_closing(number);
  return values;
}

}  // namespace

ObjectResult decode_read_property_ack(const uint8_t* data, size_t size) {
  Reader r(data, size);
  ObjectResult o;
  o.object = r.context_object_id(0);
  PropertyResult p;
  const uint64_t prop = r.context_unsigned(1);
  // Property identifiers are 22-bit; anything larger is refused.
  if (prop > 0x3FFFFF) bad("property identifier out of range");
  p.property = static_cast<uint32_t>(prop);
  // An optional array index in [2] is read and discarded.
  if (r.peek_context(2)) r.context_unsigned(2);
  r.expect_opening(3);
  p.values = values_until_closing(r, 3);
  // Bytes left after the closing tag make the whole ACK invalid.
  if (!r.at_end()) bad("bytes after a ReadProperty-ACK");
  o.properties.push_back(std::move(p));
  return o;
}

std::vector<ObjectResult> decode_read_property_multiple_ack(const uint8_t* data, size_t size) {
  Reader r(data, size);
  std::vector<ObjectResult> out;
  while (!r.at_end()) {
    ObjectResult o;
    o.object = r.context_object_id(0);
    // listOfResults is optional in a ReadAccessResult.
    if (!r.peek_opening(1)) {
      out.push_back(std::move(o));
      continue;
    }
    r.expect_opening(1);
    while (!r.peek_closing(1)) {
      PropertyResult p;
      const uint64_t prop = r.context_unsigned(2);
      if (prop > 0x3FFFFF) bad("property identifier out of range");
      p.property = static_cast<uint32_t>(prop);
      // An optional array index in [3] is read and discarded.
      if (r.peek_context(3)) r.context_unsigned(3);
      if (r.peek_opening(4)) {
        r.expect_opening(4);
        p.values = values_until_closing(r, 4);
      } else if (r.peek_opening(5)) {
        r.expect_opening(5);
        const uint32_t cls = r.app_enumerated();
        const uint32_t code = r.app_enumerated();
        r.expect_closing(5);
        // An error result has no values; its class and code go into error instead.
        p.error = std::make_pair(cls, code);
      } else {
        bad("property result without a value or an error");
      }
      o.properties.push_back(std::move(p));
    }
    r.expect_closing(1);
    out.push_back(std::move(o));
  }
  return out;
}

// Runs the full decode chain and discards the results, so its only effect is a DecodeError on
// malformed input. Network messages, non-BACnet/IP functions and segmented ACKs stop early, and
// other PDU types are read only to their header.
void decode_datagram(const uint8_t* data, size_t size) {
  std::optional<Npdu> n = unframe(data, size);
  if (!n || n->network_message) return;
  Apdu a = decode_apdu(n->apdu, n->apdu_size);
  if (auto* u = std::get_if<Unconfirmed>(&a)) {
    if (u->service == SERVICE_I_AM) decode_i_am(u->data, u->size);
  } else if (auto* c = std::get_if<ComplexAck>(&a)) {
    if (c->segmented) return;
    if (c->service == SERVICE_READ_PROPERTY) decode_read_property_ack(c->data, c->size);
    if (c->service == SERVICE_READ_PROPERTY_MULTIPLE) decode_read_property_multiple_ack(c->data, c->size);
  }
}

}  // namespace klimora::bacnet
