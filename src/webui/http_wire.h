// HTTP/1.1 on the console's own connections: reading a request's line and
// headers from the bytes that came, reading its body by a length or in
// chunks, and writing an answer whole or in chunks. It knows nothing of the
// console's routes or keys.
//
// It never reads a body beyond the limit it is given, never waits longer
// than READ_PAUSE_S for the peer between two reads or writes, and never
// takes a request it would read differently from another party (a malformed
// line is refused, not guessed at).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sockets.h"

namespace klimora::webui {

// The longest request line and headers taken together.
inline constexpr size_t MAX_HEAD = 16 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  bool version_1_0 = false;  // an HTTP/1.0 request: no keep-alive unless asked for
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // How many times a header (named in any case) came, its i-th value
  // trimmed of blanks, and whether it came at all.
  size_t count(std::string_view name) const;
  std::string value(std::string_view name, size_t i = 0) const;
  bool has(std::string_view name) const { return count(name) > 0; }
};

// The end of the request's head in `bytes`: the offset just after the blank
// line, or none while it has not all come.
std::optional<size_t> head_end(std::string_view bytes);
// The request line and headers (the head without its blank line); none when
// they are malformed.
std::optional<HttpRequest> parse_head(std::string_view head);

// One connection while a worker serves a request on it: the socket and the
// bytes already read beyond the request's head.
struct HttpConnection {
  common::SocketHandle sock = 0;
  std::string buffered;
};

// How reading a body ended.
enum class BodyRead { Whole, TooLarge, Malformed, Broken };
// The body of `length` bytes, never more than `limit`.
BodyRead read_sized_body(HttpConnection& c, size_t length, size_t limit, std::string& body);
// A chunked body, never more than `limit` bytes; chunk extensions and
// trailers are read past.
BodyRead read_chunked_body(HttpConnection& c, size_t limit, std::string& body);

// An answer: its status, its headers besides the ones every answer carries,
// and its body, or pieces written in chunks as `next_piece` makes them
// (false: no piece left).
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::function<bool(std::string& piece)> next_piece;
  bool close = false;  // the connection ends after this answer
  void set(std::string content, const char* type) {
    body = std::move(content);
    headers.emplace_back("Content-Type", type);
  }
};
// Writes the answer with the server's own headers; false when the peer went
// away or stalled.
bool write_answer(common::SocketHandle s, const HttpAnswer& a, const std::string& server_name);
// All of `bytes`, waiting at most READ_PAUSE_S each time the peer stalls.
bool send_all(common::SocketHandle s, std::string_view bytes);
// The status line's reason for a code.
const char* reason_of(int status);
// A whole answer without a body that closes the connection, for the refusals
// made before any route runs.
std::string bare_answer(int status);

}  // namespace klimora::webui
