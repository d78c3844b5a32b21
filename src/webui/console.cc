#include "webui/console.h"

#include "common/fail.h"
#include "controller/link_error.h"
#include "webui/session.h"

namespace klimora::webui {

std::shared_ptr<Session> Console::current_session() const {
  std::lock_guard<std::mutex> g(slot_lock_);
  return slot_;
}

std::shared_ptr<Session> Console::need_session() const {
  auto s = current_session();
  if (!s || !s->docs()) throw common::Fail("还没有连接 CH，请先在上面填 IP 和口令");
  return s;
}

void Console::publish_session(std::shared_ptr<Session> s) {
  std::lock_guard<std::mutex> g(slot_lock_);
  slot_ = std::move(s);
}

bool Console::publish_if(const std::shared_ptr<Session>& expected, std::shared_ptr<Session> s) {
  std::lock_guard<std::mutex> g(slot_lock_);
  if (slot_ != expected) return false;
  slot_ = std::move(s);
  return true;
}

void Console::drop_session() {
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> g(slot_lock_);
    old = std::move(slot_);
    slot_.reset();
  }
  if (old) {
    // Waits for an apply in progress: its link is closed only once it is done.
    std::lock_guard<std::recursive_mutex> g(old->lock);
    old->close();
  }
}

}  // namespace klimora::webui
