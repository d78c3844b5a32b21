/*
 * Converts text between the program's UTF-8 and a console device's UTF-16. ConsoleOutBuf passes
 * each piece a stream writes through a Utf8ToUtf16 decoder, which holds back a character cut at a
 * piece's end, then hands the result to the device. ConsoleLineReader gathers the device's UTF-16
 * units until a line end and returns the line through utf8_of_utf16.
 */
#include "common/console_text.h"

namespace klimora::common {

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

// A code point above U+FFFF becomes a pair: for U+1F321, less 0x10000 is 0xF321, whose top ten
// bits 0x3C give 0xD83C and low ten bits 0x321 give 0xDF21.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void append_utf8(std::string& out, char32_t cp) {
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

// The length a lead byte announces; 0 for a byte that cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF5 and
  // above would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::u16string Utf8ToUtf16::feed(std::string_view bytes) {
  // Bytes held back by the previous call go first, so a character cut between two pieces decodes
  // whole.
  std::string text = std::move(pending_);
  pending_.clear();
  text.append(bytes);
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = sequence_length(lead);
    if (len == 0) {
      out.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    if (len == 1) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four
    // bytes.
    char32_t cp = lead & (0x7F >> len);
    size_t k = 1;
    // Stops at the end of the text or at the first byte that cannot continue this sequence; k then
    // tells how far it got.
    for (; k < len && i + k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // The second byte's range rules out overlong forms, surrogates and
      // code points past U+10FFFF.
      const unsigned char lo = k == 1 && lead == 0xE0 ? 0xA0 : k == 1 && lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = k == 1 && lead == 0xED ? 0x9F : k == 1 && lead == 0xF4 ? 0x8F : 0xBF;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == len) {
      append_utf16(out, cp);
      i += len;
    } else if (i + k == text.size()) {
      pending_ = text.substr(i);  // the rest comes with the next piece
      break;
    } else {
      // One U+FFFD covers the lead and the valid bytes after it; decoding resumes at the bad byte,
      // which may start a character of its own.
      out.push_back(REPLACEMENT);
      i += k;
    }
  }
  return out;
}

std::string utf8_of_utf16(std::u16string_view text) {
  std::string out;
  // A single unit yields at most three bytes and a pair of two yields four, so three per unit is
  // enough.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

ConsoleOutBuf::int_type ConsoleOutBuf::overflow(int_type c) {
  // With no put area set, characters arrive here one by one; eof writes nothing and reports
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize ConsoleOutBuf::xsputn(const char* s, std::streamsize n) {
  // Bytes held in the decoder count as written, so the stream sees n before they reach the device;
  // returning 0 on a refused write makes the stream fail.
  const std::u16string text = decoder_.feed(std::string_view(s, static_cast<size_t>(n)));
  if (!text.empty() && !device_.write(text)) return 0;
  return n;
}

std::optional<std::string> ConsoleLineReader::read_line() {
  for (;;) {
    const size_t end = pending_.find(u'\n');
    if (end != std::u16string::npos) {
      std::u16string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      if (!line.empty() && line.front() == 0x1A) return std::nullopt;  // Ctrl+Z
      return utf8_of_utf16(line);
    }
    char16_t buf[1024];
    // Reads at most 1024 units at a time. Longer lines loop, and a pair split between reads
    // rejoins because conversion waits for the whole line.
    const long n = device_.read(buf, sizeof buf / sizeof buf[0]);
    // A failed or cut read drops the partial line rather than returning it.
    if (n < 0) {
      pending_.clear();
      return std::nullopt;
    }
    if (n == 0) {
      // A last line without its end is still returned; the next call finds pending_ empty and
      // returns nothing.
      if (pending_.empty() || pending_.front() == 0x1A) return std::nullopt;
      std::string last = utf8_of_utf16(pending_);
      pending_.clear();
      return last;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace klimora::common
