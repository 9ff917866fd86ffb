/*
 * Runs calls and event subscriptions over one Transport. Call registers a Pending under a fresh
 * id, sends the request and blocks; OnMessage, run by the transport, matches a reply to its id and
 * wakes the caller, or pushes an event to the buffers subscribed to its method. mu_ guards the
 * tables and the closed state, and is released before waiters are woken or the transport is shut
 * down. Close, Lose and FailWith all end the connection through CloseLocked, where the first one
 * fixes the error, and Fail then hands it to waiting calls and buffers.
 */
#include "language_server/browser/browserabstractions/brp_client/conn.h"

#include <utility>

#include "language_server/browser/browserabstractions/brp_client/json_read.h"

namespace brpclient {
namespace {

const char kClosing[] = "brp: connection is closing";

}  // namespace

Error DecodeError(std::string_view what, const std::string& cause) {
  std::string text = "brp: decode ";
  text.append(what).append(": ").append(cause);
  return Error::New(std::move(text));
}

// EventBuffer ----------------------------------------------------------------

void EventBuffer::Push(Json params) {
  {
    base::MutexLock lock(mu_);
    // Nothing is queued after the end. Appending does not wait for a reader, so a slow subscriber
    // does not hold up OnMessage.
    if (ended_) return;
    events_.push_back(std::move(params));
  }
  cv_.notify_all();
}

// Events already queued stay readable; Recv reports the error once they are used up.
void EventBuffer::End(const Error& err) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = err;
  }
  cv_.notify_all();
}

void EventBuffer::EndNow(const Error& err) {
  {
    base::MutexLock lock(mu_);
    // Both flags are needed: after a plain End this call must still discard the queue, though the
    // first error stays.
    if (ended_ && drop_buffered_) return;
    if (!ended_) err_ = err;
    ended_ = true;
    drop_buffered_ = true;
    events_.clear();
  }
  cv_.notify_all();
}

// Returns true when Recv would not block, be it for an event or for the end, and false when only
// `stop` has closed.
bool EventBuffer::WaitReady(const base::Signal& stop) {
  // `stop` changes outside mu_. Taking the lock before notifying keeps the wakeup from falling
  // between the waiter's check and its sleep. The callback needs mu_ itself, so it is registered
  // before the lock is taken.
  base::Watch w = stop.OnClose([this] {
    { base::MutexLock lock(mu_); }
    cv_.notify_all();
  });
  base::MutexLock lock(mu_);
  lock.Wait(cv_, [&]() REQUIRES(mu_) {
    return !events_.empty() || ended_ || stop.Closed();
  });
  return !events_.empty() || ended_;
}

Result<Json> EventBuffer::Recv() {
  base::MutexLock lock(mu_);
  lock.Wait(cv_, [&]() REQUIRES(mu_) { return !events_.empty() || ended_; });
  // The queue is checked before the error, so buffered events come first, and each later call
  // returns the same error.
  if (events_.empty()) return err_;
  Json ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

bool EventBuffer::Ended() {
  base::MutexLock lock(mu_);
  return ended_;
}

// Conn
// -------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<Transport> t) : t_(std::move(t)) {
  // The callbacks hold `this`, so they must have stopped before Conn goes away.
  t_->Start({[this](std::string_view msg) { OnMessage(msg); },
             [this](const Error& cause) { Lose(cause); }});
}

Conn::~Conn() {
  Close();
  // Close returns early, without joining, if the connection had already ended, so the join is
  // repeated here.
  t_->Join();
}

std::string Conn::BuildRequest(int64_t id, std::string_view method,
                               const RawJSONWriter* params) {
  std::string id_text = std::to_string(id);
  std::string msg;
  // The fixed text takes 29 characters, within the 40 reserved. A poor size hint costs only a
  // reallocation.
  msg.reserve(40 + id_text.size() + method.size() +
              (params ? params->size_hint : 0));
  msg.append("{\"id\":").append(id_text).append(",\"method\":");
  // Method names are plain protocol identifiers, but escape them all the
  // same so that no caller can break the framing of the request.
  msg.append(Json(std::string(method)).dump());
  if (params && params->write) {
    msg.append(",\"params\":");
    params->write(msg);
  }
  msg.push_back('}');
  return msg;
}

Result<Json> Conn::Call(const Context& ctx, std::string_view method,
                        const RawJSONWriter* params) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return close_err_;
    // Once Check has refused a message, every later call fails with that first error, small ones
    // too, while the connection stays open for events.
    if (too_large_) return too_large_;
  }
  if (Error err = ctx.Err()) return err;
  int64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto msg = std::make_shared<std::string>(BuildRequest(id, method, params));
  if (Error err = t_->Check(*msg)) {
    base::MutexLock lock(mu_);
    if (!too_large_) too_large_ = err;
    return too_large_;
  }
  auto call = std::make_shared<Pending>();
  {
    // mu_ was free while the message was built, so the state is checked again: a call added after
    // CloseLocked emptied the table would wait forever. Registering before Send lets even an
    // instant reply find its entry.
    base::MutexLock lock(mu_);
    if (closed_) return close_err_;
    if (too_large_) return too_large_;
    pending_.emplace(id, call);
  }
  t_->Send(std::move(msg), [this](const Error& err) {
    // A failed write leaves the stream in an unknown state.
    if (err) Lose(err);
  });

  // Index 0 is the reply. On cancellation, whoever removes the entry from pending_ decides the
  // outcome; once erased here, a late reply is dropped.
  if (base::WaitAny({call->done, ctx.Done()}) != 0) {
    base::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == call) {
      pending_.erase(it);
      return ctx.Err();
    }
    // The reply or the close won the race; fall through to its outcome.
  }
  call->done.Wait();
  if (call->err) return call->err;
  return std::move(call->result);
}

Result<std::shared_ptr<EventBuffer>> Conn::Subscribe(
    const std::string& method) {
  auto buf = std::make_shared<EventBuffer>();
  {
    base::MutexLock lock(mu_);
    if (closed_) return close_err_;
    // Drop registrations whose subscriptions are gone.
    for (auto it = subs_.begin(); it != subs_.end();) {
      auto sp = it->second.lock();
      if (!sp || sp->Ended()) {
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    // Several subscriptions to one method may coexist, each with its own buffer.
    subs_.emplace(method, buf);
  }
  return buf;
}

void Conn::OnMessage(std::string_view text) {
  Json msg = ReadJSON(text);
  if (msg.is_discarded() || !msg.is_object()) {
    Lose(Error::New("read: message is not a JSON object"));
    return;
  }
  auto m = msg.find("method");
  if (m != msg.end() && m->is_string() &&
      !m->get_ref<const std::string&>().empty()) {
    const std::string& method = m->get_ref<const std::string&>();
    std::vector<std::shared_ptr<EventBuffer>> targets;
    {
      base::MutexLock lock(mu_);
      // Checked before the subscribers, so they do not see this event. The lock is dropped first
      // because FailWith takes mu_ itself.
      if (auto f = fail_on_.find(method); f != fail_on_.end()) {
        Error err = f->second;
        lock.Unlock();
        FailWith(err);
        return;
      }
      auto [lo, hi] = subs_.equal_range(method);
      for (auto it = lo; it != hi; ++it) {
        if (auto sp = it->second.lock()) targets.push_back(std::move(sp));
      }
    }
    if (targets.empty()) return;
    Json params;
    if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);
    // All but the last buffer get a copy and the last gets the original: three subscribers cost
    // two copies.
    for (size_t i = 0; i + 1 < targets.size(); ++i) targets[i]->Push(params);
    targets.back()->Push(std::move(params));
    return;
  }

  auto idv = msg.find("id");
  if (idv == msg.end() || !idv->is_number_integer()) return;
  int64_t id = idv->get<int64_t>();
  std::shared_ptr<Pending> call;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late or unknown: dropped
    call = std::move(it->second);
    pending_.erase(it);
  }
  // A null "error" counts as none. With neither error nor result, the call succeeds with a null
  // result.
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    std::string message;
    int64_t code = 0;
    std::string data;
    if (e->is_object()) {
      if (auto v = e->find("message"); v != e->end() && v->is_string())
        message = v->get<std::string>();
      if (auto v = e->find("code"); v != e->end() && v->is_number_integer())
        code = v->get<int64_t>();
      if (auto v = e->find("data"); v != e->end() && !v->is_null())
        data = v->is_string() ? v->get<std::string>() : v->dump();
    }
    std::string text =
        "rpc error: " + message + " (code = " + std::to_string(code);
    if (!data.empty()) text += ", data = " + data;
    text += ")";
    call->err = Error::New(std::move(text));
  } else if (auto r = msg.find("result"); r != msg.end()) {
    call->result = std::move(*r);
  }
  // Must come after err or result is set, since the caller reads them as soon as it wakes.
  call->done.Close();
}

// The caller must hold mu_. Waiters are moved out so that they can be finished after unlocking;
// false means another close came first.
bool Conn::CloseLocked(const Error& err,
                       std::vector<std::shared_ptr<Pending>>* calls,
                       std::vector<std::shared_ptr<EventBuffer>>* subs) {
  if (closed_) return false;
  closed_ = true;
  close_err_ = err;
  for (auto& [id, call] : pending_) calls->push_back(std::move(call));
  pending_.clear();
  for (auto& [method, w] : subs_) {
    if (auto sp = w.lock()) subs->push_back(std::move(sp));
  }
  subs_.clear();
  return true;
}

void Conn::Fail(std::vector<std::shared_ptr<Pending>>& calls,
                std::vector<std::shared_ptr<EventBuffer>>& subs) {
  Error err;
  {
    base::MutexLock lock(mu_);
    err = close_err_;
  }
  for (auto& c : calls) {
    c->err = err;
    c->done.Close();
  }
  for (auto& s : subs) s->End(err);
}

// Does not join, as it can run inside the transport's own callback.
void Conn::Lose(const Error& cause) {
  std::vector<std::shared_ptr<Pending>> calls;
  std::vector<std::shared_ptr<EventBuffer>> subs;
  {
    base::MutexLock lock(mu_);
    if (!CloseLocked(Wrap(kClosing, cause), &calls, &subs)) return;
  }
  Fail(calls, subs);
  t_->Shutdown();
}

void Conn::FailOn(std::string method, Error err) {
  base::MutexLock lock(mu_);
  fail_on_[std::move(method)] = std::move(err);
}

Error Conn::Failure() {
  base::MutexLock lock(mu_);
  return failure_;
}

// Unlike Lose, keeps `err` unwrapped and records it for Failure.
void Conn::FailWith(const Error& err) {
  std::vector<std::shared_ptr<Pending>> calls;
  std::vector<std::shared_ptr<EventBuffer>> subs;
  {
    base::MutexLock lock(mu_);
    if (!CloseLocked(err, &calls, &subs)) return;
    failure_ = err;
  }
  Fail(calls, subs);
  t_->Shutdown();
}

Error Conn::Close() {
  std::vector<std::shared_ptr<Pending>> calls;
  std::vector<std::shared_ptr<EventBuffer>> subs;
  {
    base::MutexLock lock(mu_);
    // A later Close returns the error that ended the connection; the first returns the outcome of
    // Shutdown.
    if (!CloseLocked(Error::New(kClosing), &calls, &subs)) return close_err_;
  }
  Fail(calls, subs);
  Error err = t_->Shutdown();
  t_->Join();
  return err;
}

}  // namespace brpclient
