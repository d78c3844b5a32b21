/*
 * Checks the console text classes against StandInConsole, which records what is written and hands
 * typed pieces over in reads of the size asked. Output cases write UTF-8 through an ostream in
 * several piece sizes and compare the UTF-16 the console got. Input cases replay typed pieces and
 * compare each line read_line returns.
 */
#include "common/console_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace klimora::common {
namespace {

// A console window: keeps what is written, hands over what is typed in the
// pieces the system would, then the end of input (or a failed read).
class StandInConsole : public ConsoleDevice {
 public:
  std::u16string shown;
  std::vector<std::u16string> typed;
  // Returned by every read after the pieces run out: 0 is the end of input, -1 a failed or cut
  // read.
  long at_end = 0;
  bool refuse = false;

  bool write(std::u16string_view text) override {
    if (refuse) return false;
    shown.append(text);
    return true;
  }
  long read(char16_t* buf, std::size_t size) override {
    if (next_ == typed.size()) return at_end;
    std::u16string& piece = typed[next_];
    // A piece longer than the caller's buffer is handed over across several reads, as the
    // 3000-unit line is with 1024-unit reads.
    const size_t n = piece.size() < size ? piece.size() : size;
    piece.copy(buf, n);
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return static_cast<long>(n);
  }

 private:
  size_t next_ = 0;
};

// Program text reaches the console as the same characters, whichever way
// the stream cuts it into pieces.
TEST(ConsoleText, OutputReachesTheConsoleAsTheSameCharacters) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string shown;
  };
  // In the invalid-bytes case FF gives one U+FFFD; E4 B8 followed by 'c' gives one for both bytes;
  // C0 and AF each give one because neither can start a sequence. The surrogate case gives three,
  // since A0 fails ED's second-byte range.
  const Case cases[] = {
      {"ASCII", "SSH 已连接\n", u"SSH 已连接\n"},
      {"full-width punctuation", "这 16 台放到哪些房间 [1]：", u"这 16 台放到哪些房间 [1]："},
      {"beyond the first plane", "\xF0\x9F\x8C\xA1 21\xE2\x84\x83", u"\U0001F321 21\u2103"},
      {"bytes that are no UTF-8", "a\xFF" "b\xE4\xB8" "c\xC0\xAF", u"a\uFFFDb\uFFFDc\uFFFD\uFFFD"},
      {"a surrogate written as UTF-8", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    // Piece sizes 1, 2 and 5 cut multi-byte characters at different points; the last size writes
    // the whole text at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, c.utf8.size()}) {
      StandInConsole console;
      ConsoleOutBuf buf(console);
      std::ostream out(&buf);
      for (size_t i = 0; i < c.utf8.size(); i += piece) out << c.utf8.substr(i, piece);
      out << std::flush;
      EXPECT_EQ(console.shown, c.shown) << c.what << ", pieces of " << piece;
      EXPECT_TRUE(out.good()) << c.what;
    }
  }
}

TEST(ConsoleText, ARefusedWriteFailsTheStream) {
  StandInConsole console;
  console.refuse = true;
  ConsoleOutBuf buf(console);
  std::ostream out(&buf);
  out << "房间" << std::flush;
  EXPECT_FALSE(out.good());
}

// What the operator types, in the pieces the console hands over, comes back
// line by line as UTF-8.
TEST(ConsoleText, TypedLinesComeBackAsUtf8) {
  struct Case {
    const char* what;
    std::vector<std::u16string> typed;
    long at_end;
    std::vector<std::optional<std::string>> lines;
  };
  const std::u16string thermometer = u"\U0001F321";
  // In the Ctrl+C case part of a line is typed and the next read fails, so that text is dropped;
  // in the Ctrl+Z case the line after it is never returned.
  const Case cases[] = {
      {"a room list with full-width commas and colons", {u"客厅，52004：6\r\n"}, 0,
       {"客厅，52004：6", std::nullopt}},
      {"two lines in one piece", {u"2:10\r\n主卧\r\n"}, 0, {"2:10", "主卧", std::nullopt}},
      {"a line in many pieces, a pair split between two",
       {u"书", u"房 ", thermometer.substr(0, 1), thermometer.substr(1) + u"\r", u"\n"}, 0,
       {"书房 \xF0\x9F\x8C\xA1", std::nullopt}},
      {"a line longer than one read", {std::u16string(3000, u'客') + u"\r\n"}, 0,
       {[] {
          std::string s;
          for (int i = 0; i < 3000; ++i) s += "客";
          return s;
        }(),
        std::nullopt}},
      {"an empty answer takes the default", {u"\r\n"}, 0, {"", std::nullopt}},
      {"Ctrl+Z ends the input", {u"客厅\r\n", u"\x1a\r\n", u"never\r\n"}, 0, {"客厅", std::nullopt}},
      {"the last line without its end", {u"卫生间"}, 0, {"卫生间", std::nullopt}},
      {"a read cut by Ctrl+C", {u"半"}, -1, {std::nullopt}},
      {"half a pair alone", {std::u16string(1, char16_t(0xD83C)) + u"x\r\n"}, 0,
       {"\xEF\xBF\xBDx", std::nullopt}},
  };
  for (const Case& c : cases) {
    StandInConsole console;
    console.typed = c.typed;
    console.at_end = c.at_end;
    ConsoleLineReader reader(console);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(reader.read_line(), c.lines[i]) << c.what << ", line " << i;
  }
}

}  // namespace
}  // namespace klimora::common
