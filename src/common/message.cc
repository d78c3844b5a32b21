/*
 * Renders catalogue messages: an Arg turns into text, a number or a list of messages, and
 * Message::render looks up its id's text and replaces each placeholder with the matching argument.
 * Verbatim texts and sequences skip the catalogue. The rendering language comes from a
 * thread-local override set by LangScope, else from a program-wide atomic that defaults to
 * Chinese.
 */
#include "common/message.h"

#include <atomic>
#include <cctype>

namespace klimora::common {

const char* lang_tag(Lang lang) noexcept { return lang == Lang::en ? "en" : "zh"; }

// Only the first two letters count, in any case, and a third character must not be a letter:
// "en_US" and "EN-us" give en, "eng" fails at tag[2], and anything shorter than two characters
// gives nothing.
std::optional<Lang> lang_of_tag(std::string_view tag) noexcept {
  if (tag.size() < 2) return std::nullopt;
  if (tag.size() > 2 && std::isalpha(static_cast<unsigned char>(tag[2]))) return std::nullopt;
  const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[0])));
  const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[1])));
  if (a == 'z' && b == 'h') return Lang::zh;
  if (a == 'e' && b == 'n') return Lang::en;
  return std::nullopt;
}

const char* list_separator(Lang lang) noexcept { return lang == Lang::en ? ", " : "、"; }  // catalogue-exempt: the separator

Arg::Arg(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
Arg::Arg(std::string name, const char* text) : name_(std::move(name)), text_(text ? text : "") {}
Arg::Arg(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}
// Keeps both the decimal text for "{n}" and the value, which only the plural choice in placeholder
// reads.
Arg::Arg(std::string name, Whole number)
    : name_(std::move(name)), text_(std::to_string(number.value)), number_(number.value) {}
Arg::Arg(std::string name, Message message)
    : name_(std::move(name)), messages_(std::make_shared<const std::vector<Message>>(1, std::move(message))) {}
Arg::Arg(std::string name, std::vector<Message> items)
    : name_(std::move(name)), messages_(std::make_shared<const std::vector<Message>>(std::move(items))) {}
// Each string becomes a verbatim message, so the list renders the same in every language apart
// from its separator.
Arg::Arg(std::string name, std::vector<std::string> items) : name_(std::move(name)) {
  std::vector<Message> list;
  list.reserve(items.size());
  for (auto& item : items) list.push_back(Message::verbatim(std::move(item)));
  messages_ = std::make_shared<const std::vector<Message>>(std::move(list));
}

// With a message list the items are joined by the language's separator: {"a","b"} gives "a、b" in
// zh and "a, b" in en.
std::string Arg::render(Lang lang) const {
  if (!messages_) return text_;
  std::string out;
  for (size_t i = 0; i < messages_->size(); ++i) {
    if (i) out += list_separator(lang);
    out += (*messages_)[i].render(lang);
  }
  return out;
}

Message::Message(std::string_view id, std::initializer_list<Arg> args) : id_(id), args_(args) {}
Message::Message(std::string_view id, std::vector<Arg> args) : id_(id), args_(std::move(args)) {}

Message Message::verbatim(std::string text) {
  Message m;
  m.verbatim_ = std::move(text);
  return m;
}

Message Message::sequence(std::vector<Message> parts) {
  Message m;
  m.parts_ = std::make_shared<const std::vector<Message>>(std::move(parts));
  return m;
}

// A message with an id is never empty, even without arguments; a sequence is empty only when every
// part is, checked recursively.
bool Message::empty() const noexcept {
  if (!id_.empty()) return false;
  if (parts_) {
    for (const auto& p : *parts_)
      if (!p.empty()) return false;
    return true;
  }
  return verbatim_.empty();
}

namespace {

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const Arg* find_arg(const std::vector<Arg>& args, std::string_view name) {
  for (const auto& a : args)
    if (a.name() == name) return &a;
  return nullptr;
}

// "{name}" or "{name|one|many}" at `text[at]` (a '{'): the argument's
// rendering, and where the placeholder ends; nothing when this brace opens
// no placeholder.
std::optional<std::string> placeholder(std::string_view text, size_t at, const std::vector<Arg>& args, Lang lang,
                                       size_t& end) {
  size_t i = at + 1;
  while (i < text.size() && name_char(text[i])) ++i;
  // No name characters after the brace, or a name running to the end of the text, means no
  // placeholder: "{}" and "{x" stay literal.
  if (i == at + 1 || i >= text.size()) return std::nullopt;
  const std::string_view name = text.substr(at + 1, i - at - 1);
  if (text[i] == '}') {
    end = i + 1;
    const Arg* a = find_arg(args, name);
    // An argument that was not given keeps its "{name}" visible in the output.
    return a ? a->render(lang) : "{" + std::string(name) + "}";
  }
  if (text[i] != '|') return std::nullopt;
  const size_t close = text.find('}', i);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view forms = text.substr(i + 1, close - i - 1);
  const size_t bar = forms.find('|');
  end = close + 1;
  const Arg* a = find_arg(args, name);
  // The first form is chosen only for an argument holding exactly the number 1; a text argument or
  // a missing one takes the second.
  const bool one = a && a->number() && *a->number() == 1;
  // With a single form such as "{n|台}", that word is used for any number. With "{n|zone|zones}"
  // and n = 4, forms is "zone|zones", bar is 4, and "zones" is chosen.
  if (bar == std::string_view::npos) return std::string(forms);
  return std::string(one ? forms.substr(0, bar) : forms.substr(bar + 1));
}

}  // namespace

std::string Message::render(Lang lang) const {
  if (parts_) {
    std::string out;
    for (const auto& p : *parts_) out += p.render(lang);
    return out;
  }
  if (id_.empty()) return verbatim_;
  const char* text = catalogue_text(lang, id_);
  // An id that is missing from the requested catalogue falls back to the Chinese one.
  if (!text) text = catalogue_text(Lang::zh, id_);
  if (!text) {
    // An id no catalogue holds (the catalogue check keeps this from
    // shipping): the id and its arguments, so nothing is lost.
    std::string out = id_;
    for (const auto& a : args_) out += " " + a.name() + "=" + a.render(lang);
    return out;
  }
  const std::string_view t(text);
  std::string out;
  out.reserve(t.size() + 32);
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '{') {
      size_t end = 0;
      if (auto r = placeholder(t, i, args_, lang, end)) {
        out += *r;
        i = end;
        continue;
      }
    }
    // A brace that opens no placeholder is copied like any other character.
    out += t[i++];
  }
  return out;
}

std::string Message::text() const { return render(current_lang()); }

namespace {
std::atomic<Lang> g_program_lang{Lang::zh};
// Set only by LangScope; empty means the thread follows the program language.
thread_local std::optional<Lang> t_lang;
}  // namespace

// Relaxed loads suffice because only the language value itself is read, with no other data ordered
// by it.
Lang current_lang() noexcept { return t_lang.value_or(g_program_lang.load(std::memory_order_relaxed)); }
void set_program_lang(Lang lang) noexcept { g_program_lang.store(lang, std::memory_order_relaxed); }
Lang program_lang() noexcept { return g_program_lang.load(std::memory_order_relaxed); }

// The previous override is saved and restored, so nested scopes unwind to the outer language.
LangScope::LangScope(Lang lang) noexcept : before_(t_lang) { t_lang = lang; }
LangScope::~LangScope() { t_lang = before_; }

}  // namespace klimora::common
