/*
 * Reads HTTP/1.0 and 1.1 requests from a connection and writes answers. fill appends received
 * bytes to the connection's buffer, waiting at most READ_PAUSE_S per read. read_line and the body
 * readers consume only from the front of that buffer, so bytes of a following request stay there.
 * parse_head checks a head whose end head_end has found. write_answer sends a body with
 * Content-Length, or streams next_piece as chunks; bare_answer builds an empty error reply that
 * closes the connection.
 */
#include "webui/http_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "common/wall_clock.h"
#include "webui/server.h"

namespace klimora::webui {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view blank_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header name's characters (RFC 9110 token).
bool token_char(unsigned char ch) {
  return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

std::string http_date() {
  const std::tm tm = common::utc_tm(std::time(nullptr));
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Waits for more bytes and appends them to the connection's buffer; false
// when the peer closed, failed or paused too long.
bool fill(HttpConnection& c) {
  // A timeout and a socket error both end the read, so a paused peer cannot hold the reader past
  // READ_PAUSE_S.
  if (common::wait_socket_readable(c.sock, READ_PAUSE_S * 1000) <= 0) return false;
  char buf[16384];
  const long n = common::socket_receive(c.sock, buf, sizeof buf);
  // Zero means the peer closed its side.
  if (n <= 0) return false;
  c.buffered.append(buf, static_cast<size_t>(n));
  return true;
}

// One line ending in CRLF from the connection, at most `max` bytes.
std::optional<std::string> read_line(HttpConnection& c, size_t max) {
  for (;;) {
    const size_t eol = c.buffered.find("\r\n");
    if (eol != std::string::npos) {
      // A complete line is still refused when it is longer than max.
      if (eol > max) return std::nullopt;
      std::string line = c.buffered.substr(0, eol);
      c.buffered.erase(0, eol + 2);
      return line;
    }
    // Once more than max+2 bytes sit in the buffer with no CRLF, no line within max can follow.
    // With max 1024, 1027 such bytes end the read without waiting for more.
    if (c.buffered.size() > max + 2 || !fill(c)) return std::nullopt;
  }
}

}  // namespace

size_t HttpRequest::count(std::string_view name) const {
  // Counts repeated headers, so a caller can see, for example, two Content-Length values.
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::string HttpRequest::value(std::string_view name, size_t i) const {
  for (const auto& h : headers)
    if (same_name(h.first, name) && i-- == 0) return h.second;
  return "";
}

std::optional<size_t> head_end(std::string_view bytes) {
  const size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The length includes the blank line: "GET / HTTP/1.1\r\n\r\n" finds CRLFCRLF at 14 and gives
  // 18.
  return at + 4;
}

std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line needs exactly two spaces, splitting method, target and version; a third space
  // refuses it.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || r.target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return std::nullopt;
  for (unsigned char ch : r.method)
    if (!token_char(ch)) return std::nullopt;
  for (unsigned char ch : r.target)
    if (ch <= ' ' || ch == 0x7f) return std::nullopt;
  // The path is the target up to '?'; the query is left undecoded in target.
  r.path = r.target.substr(0, r.target.find('?'));
  r.version_1_0 = version == "HTTP/1.0";
  while (eol != std::string_view::npos) {
    const size_t from = eol + 2;
    eol = head.find("\r\n", from);
    const std::string_view h = head.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    // Empty lines, such as the head's closing blank line, are skipped.
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (unsigned char ch : h.substr(0, colon))
      if (!token_char(ch)) return std::nullopt;
    const std::string_view v = blank_trimmed(h.substr(colon + 1));
    for (unsigned char ch : v)
      if ((ch < ' ' && ch != '\t') || ch == 0x7f) return std::nullopt;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  return r;
}

BodyRead read_sized_body(HttpConnection& c, size_t length, size_t limit, std::string& body) {
  // A declared length over the limit is refused before any byte is read.
  if (length > limit) return BodyRead::TooLarge;
  body.clear();
  body.reserve(length);
  for (;;) {
    // Takes no more than the body still needs, leaving the next request's bytes in the buffer.
    const size_t take = std::min(length - body.size(), c.buffered.size());
    body.append(c.buffered, 0, take);
    c.buffered.erase(0, take);
    if (body.size() == length) return BodyRead::Whole;
    if (!fill(c)) return BodyRead::Broken;
  }
}

BodyRead read_chunked_body(HttpConnection& c, size_t limit, std::string& body) {
  body.clear();
  for (;;) {
    auto line = read_line(c, 1024);
    if (!line) return BodyRead::Malformed;
    // Chunk extensions after ';' are ignored. The 8-digit limit keeps the size within 32 bits, so
    // stoul cannot overflow.
    const std::string size_text(blank_trimmed(std::string_view(*line).substr(0, line->find(';'))));
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return BodyRead::Malformed;
    const size_t size = std::stoul(size_text, nullptr, 16);
    if (size == 0) break;
    // body never grows past limit, so the subtraction cannot wrap. With limit 100 and 90 bytes
    // held, a chunk of 0x10 is refused.
    if (size > limit - body.size()) return BodyRead::TooLarge;
    while (c.buffered.size() < size + 2)
      if (!fill(c)) return BodyRead::Broken;
    // Chunk data must be followed directly by CRLF.
    if (c.buffered.compare(size, 2, "\r\n") != 0) return BodyRead::Malformed;
    body.append(c.buffered, 0, size);
    c.buffered.erase(0, size + 2);
  }
  // Trailers, up to the blank line.
  for (size_t n = 0;; ++n) {
    auto line = read_line(c, MAX_HEAD);
    // Trailer lines are read and discarded. The 102nd line read is refused even when it is blank.
    if (!line || n > 100) return BodyRead::Malformed;
    if (line->empty()) return BodyRead::Whole;
  }
}

bool send_all(common::SocketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each send waits at most READ_PAUSE_S, so a client that stops reading ends the answer with
    // false.
    if (common::wait_socket_writable(s, READ_PAUSE_S * 1000) <= 0) return false;
    const long n = common::socket_send(s, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string bare_answer(int status) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n";
  // A 503 tells the client to retry after one second.
  if (status == 503) a += "Retry-After: 1\r\n";
  return a + "\r\n";
}

bool write_answer(common::SocketHandle s, const HttpAnswer& a, const std::string& server_name) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  head += "Cache-Control: no-store\r\nServer: " + server_name + "\r\nDate: " + http_date() + "\r\n";
  if (a.close) head += "Connection: close\r\n";
  if (!a.next_piece) {
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    // A small answer goes out in one send.
    if (a.body.size() <= 16384) return send_all(s, head + a.body);
    return send_all(s, head) && send_all(s, a.body);
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!send_all(s, head)) return false;
  std::string piece;
  while (a.next_piece(piece)) {
    // An empty piece is skipped, since a zero-size chunk would end the stream early.
    if (piece.empty()) continue;
    char digits[20];
    // The chunk size is written in hex: a 300-byte piece gets "12c".
    const auto end = std::to_chars(digits, digits + sizeof digits, piece.size(), 16).ptr;
    const std::string size = std::string(digits, end) + "\r\n";
    if (!send_all(s, size) || !send_all(s, piece) || !send_all(s, "\r\n")) return false;
    piece.clear();
  }
  // The zero-size chunk and empty trailer close the stream.
  return send_all(s, "0\r\n\r\n");
}

}  // namespace klimora::webui
