// Documents kept as their text: the reader's scan and the lazy containers.
//
// A configuration is mostly left alone by a plan: of its tens of thousands
// of entries a few hundred change. When the text is already in the written
// form (compact, the platform's escaping, numbers as the writer writes them,
// no repeated key) the reader keeps that text with where each array and
// object ends, and hands out containers that are still text. A container is
// read into a node one level at a time, the first time someone looks into
// it; its children stay text until they are looked into in turn. One that
// nobody wrote to is written back as the bytes it was read from.
//
// The scan only says yes or no: a text it does not take (another layout, an
// escape the writer would write otherwise, a fault) goes to the full reader,
// which reads it whole and reports faults where they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/intern.h"
#include "json/value.h"

namespace klimora::json::detail {

// One document's text and where its containers end, shared by the
// containers read from it.
struct Source {
  // Containers are numbered in the order their opening brackets appear.
  struct Span {
    uint32_t end;    // one past the closing bracket
    uint32_t after;  // the number of the first container that follows it
  };
  std::atomic<uint32_t> refs{1};
  std::string text;
  std::vector<Span> spans;
  // Reading containers into nodes: const looks may come from several
  // threads, and the texts made share one table.
  std::mutex mu;
  InternTable pool;
};

// An array or object still held as text.
struct Raw {
  std::atomic<uint32_t> refs{1};
  uint32_t number;  // its place in Source::spans
  uint32_t begin;   // offset of its opening bracket
  uint32_t end;     // one past its closing bracket (Source::spans[number].end)
  Source* src;
  // The node read from the text for looking (a Node<Object> or Node<Array>),
  // made once, under src->mu.
  std::atomic<void*> made{nullptr};

  bool object() const noexcept { return src->text[begin] == '{'; }
  std::string_view text() const noexcept {
    return std::string_view(src->text.data() + begin, end - begin);
  }
};

// What the scan learnt about a document it took.
struct ScanFacts {
  int64_t max_id = 0;         // the largest all-digit `$id` text
  bool walk_for_max_id = false;  // a `$id` held a container: walk instead
};

// Whether `text` (valid UTF-8) is an array or object in the written form that
// reads without fault; when it is, fills `spans` and `facts`.
bool scan(std::string_view text, std::vector<Source::Span>& spans, ScanFacts& facts);

// The document's root container, for a text scan() took.
Value keep_text(std::string text, std::vector<Source::Span> spans);

// The full reader (json/reader.cc): every container a node, whatever the
// text's form. What a kept text reads as must never differ from this.
Value read_whole(std::string_view text);

// Past the bytes at p, eight at a time, while none of them is a quotation
// mark, a backslash or a control character (the last few are left to the
// caller).
inline const char* skip_plain(const char* p, const char* end) noexcept {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    if (special & highs) break;
    p += 8;
  }
  return p;
}

// The character a one-letter escape stands for (\" \\ \/ \b \f \n \r \t),
// or 0 for any other letter.
inline char short_escape(char e) noexcept {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The writer's text for a double (json/writer.cc).
std::string written_double(double d);

struct RawAccess {
  static Value hold(Raw* r);
  static Raw* raw_of(const Value& v) noexcept;
  // The node of a raw container, read from its text on the first call.
  static Node<Object>* object_of(Raw& r);
  static Node<Array>* array_of(Raw& r);
  static void drop(Raw* r) noexcept;
};

}  // namespace klimora::json::detail
