/*
 * Holds the console's single session slot and checks each page request against it. Readers copy
 * the shared pointer under slot_lock_, and publish_if and drop_session_if change it only while it
 * still holds the expected session, so racing connects and drops cannot overwrite each other. A
 * dropped session is closed after slot_lock_ is released, under the session's own lock. A reboot
 * that session had scheduled is kept in dropped_reboot_ for a later connect.
 */
#include "webui/console.h"

#include "common/fail.h"
#include "controller/link_error.h"
#include "webui/secret.h"
#include "webui/session.h"

namespace klimora::webui {

std::shared_ptr<Session> Console::current_session() const {
  std::lock_guard<std::mutex> g(slot_lock_);
  return slot_;
}

std::shared_ptr<Session> Console::page_session(const json::Value& req) const {
  // A request that is not an object, or whose "session" member is absent or null, comes from a
  // page with no connect: it gets no session and no refusal.
  const json::Value* token = req.is_object() ? req.find("session") : nullptr;
  if (!token || token->is_null()) return nullptr;
  auto s = current_session();
  const std::string offered = token->is_string() ? std::string(token->as_string()) : std::string();
  // An empty slot is refused as page_dropped before any token is compared.
  if (!s) throw common::Fail(page_dropped());
  if (!same_secret(s->token, offered)) throw common::Fail(page_replaced());
  return s;
}

std::shared_ptr<Session> Console::need_session(const json::Value& req) const {
  auto s = page_session(req);
  if (!s || !s->docs()) throw common::Fail(common::Message("webui.not_connected"));
  return s;
}

std::shared_ptr<Session> Console::need_live_session(const json::Value& req) const {
  auto s = need_session(req);
  if (s->copy) throw common::Fail(copy_never_written());
  return s;
}

std::optional<RebootNotes> Console::dropped_reboot() const {
  std::lock_guard<std::mutex> g(slot_lock_);
  return dropped_reboot_;
}

bool Console::publish_if(const std::shared_ptr<Session>& expected, std::shared_ptr<Session> s) {
  std::lock_guard<std::mutex> g(slot_lock_);
  if (slot_ != expected) return false;
  slot_ = std::move(s);
  return true;
}

void Console::drop_session() { drop_session_if(nullptr); }

void Console::drop_session_if(const std::shared_ptr<Session>& expected) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> g(slot_lock_);
    // With no expected session, as drop_session passes, the slot is emptied whatever it holds.
    if (expected && slot_ != expected) return;
    old = std::move(slot_);
    slot_.reset();
  }
  if (old) {
    // A reboot the dropped session requested is still followed by the next
    // connect to its processor; nothing of the credentials is kept.
    std::lock_guard<std::recursive_mutex> g(old->lock);
    if (old->reboot_at.load() > 0) {
      RebootNotes notes = old->reboot_notes();
      std::lock_guard<std::mutex> s(slot_lock_);
      dropped_reboot_ = std::move(notes);
    }
  }
  if (old) {
    // Waits for an apply in progress: its link is closed only once it is done.
    std::lock_guard<std::recursive_mutex> g(old->lock);
    old->close();
  }
}

}  // namespace klimora::webui
