// Message: an operator text as an id and its arguments, rendered in the
// operator's language only at the edge (the page's reply, the terminal, the
// run log, the sheet). The texts live in one catalogue per language
// (common/catalogue/<lang>/*.inc); each sentence is written there once.
//
// A text in a catalogue names its arguments in braces: "{processor}". An
// argument may be plain text, a number, another message (rendered in the
// same language) or a list (joined the language's way: "、" or ", ").
// "{n|zone|zones}" picks a word by the number `n`: the first for 1, the
// second otherwise (languages without plural forms write one word).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace klimora::common {

enum class Lang : uint8_t { zh, en };
inline constexpr Lang ALL_LANGS[] = {Lang::zh, Lang::en};

// "zh" / "en".
const char* lang_tag(Lang lang) noexcept;
// The language a tag names: "zh", "en", "zh-CN", "en_US.UTF-8", "EN"...;
// nothing for another or no language.
std::optional<Lang> lang_of_tag(std::string_view tag) noexcept;

class Message;

// One argument of a message.
class Arg {
 public:
  Arg(std::string name, std::string text);
  Arg(std::string name, const char* text);
  Arg(std::string name, std::string_view text);
  // Any whole number (a count, a line, an id).
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Arg(std::string name, T number) : Arg(std::move(name), Whole{static_cast<int64_t>(number)}) {}
  Arg(std::string name, Message message);
  Arg(std::string name, std::vector<std::string> items);
  Arg(std::string name, std::vector<Message> items);

  const std::string& name() const noexcept { return name_; }
  std::string render(Lang lang) const;
  // The number this argument holds, for "{n|one|many}".
  std::optional<int64_t> number() const noexcept { return number_; }

 private:
  struct Whole {
    int64_t value;
  };
  Arg(std::string name, Whole number);

  std::string name_;
  std::string text_;
  std::optional<int64_t> number_;
  std::shared_ptr<const std::vector<Message>> messages_;  // one message, or a list
};

class Message {
 public:
  // A text of the catalogue.
  Message(std::string_view id, std::initializer_list<Arg> args = {});
  Message(std::string_view id, std::vector<Arg> args);
  // A text that is no sentence of ours and reads the same in every language
  // (a file name, a system's own error text, a text the operator typed).
  static Message verbatim(std::string text);
  // Messages rendered one after another, with nothing between.
  static Message sequence(std::vector<Message> parts);

  // The stable name of the text ("controller.link_lost"); "" for verbatim
  // text and sequences. Replies carry it as their `code`.
  const std::string& id() const noexcept { return id_; }
  bool empty() const noexcept;
  std::string render(Lang lang) const;
  // Rendered in the current language of this thread (see current_lang).
  std::string text() const;

 private:
  Message() = default;
  std::string id_;
  std::vector<Arg> args_;
  std::string verbatim_;
  std::shared_ptr<const std::vector<Message>> parts_;
};

// The text a catalogue holds for `id`, or nothing.
const char* catalogue_text(Lang lang, std::string_view id) noexcept;
// Every id of a catalogue, in its order.
std::vector<std::string> catalogue_ids(Lang lang);
// How the language joins the items of a list.
const char* list_separator(Lang lang) noexcept;

// The language this thread renders in: the one a LangScope set on it, else
// the program's (set_program_lang; Chinese unless set).
Lang current_lang() noexcept;
void set_program_lang(Lang lang) noexcept;
// The program's language, whatever this thread renders in (a terminal line
// printed from a request's thread).
Lang program_lang() noexcept;
// Renders `m` in the current language.
inline std::string tr(const Message& m) { return m.text(); }

// Sets the thread's language while it lives (a request in the page's
// language).
class LangScope {
 public:
  explicit LangScope(Lang lang) noexcept;
  ~LangScope();
  LangScope(const LangScope&) = delete;
  LangScope& operator=(const LangScope&) = delete;

 private:
  std::optional<Lang> before_;
};

}  // namespace klimora::common
