/*
 * Runs calls, subscriptions and closing for one browser connection and the sessions multiplexed on
 * it. A session's Conn keeps just its parent and its id; the shared state lives in the root under
 * mu_, split into one Scope per session. A call registers a Pending by request id, sends, and
 * sleeps until OnMessage, on a transport thread, matches the reply; messages with a method go to
 * the subscribed EventBuffers instead. Whoever takes a Pending out of pending_ under the lock is
 * the one that decides its outcome. Closing and loss collect the affected calls and buffers under
 * mu_ and wake them after releasing it.
 */
#include "language_server/browser/browserabstractions/brp_client/conn.h"

#include <chrono>
#include <utility>

#include "language_server/browser/browserabstractions/brp_client/json_read.h"

namespace brpclient {
namespace {

// Serves as the whole error after a plain Close, and as the prefix that Lose puts before the
// cause.
const char kClosing[] = "brp: connection is closing";
const char kSessionClosing[] = "brp: session is closing";
const char kDetached[] = "brp: session detached";

// How long a session's Close waits for the browser to confirm the detach.
constexpr std::chrono::seconds kDetachTimeout{2};

}  // namespace

// With what "frame" and cause "bad type" the text is "brp: decode frame: bad type".
Error DecodeError(std::string_view what, const std::string& cause) {
  std::string text = "brp: decode ";
  text.append(what).append(": ").append(cause);
  return Error::New(std::move(text));
}

// EventBuffer ----------------------------------------------------------------

void EventBuffer::Push(Json params) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    events_.push_back(std::move(params));
  }
  cv_.notify_all();
}

// The first end wins: a later End changes nothing. After Push(a), Push(b) and End(x), Recv yields
// a, then b, then x on every further read.
void EventBuffer::End(const Error& err) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = err;
  }
  cv_.notify_all();
}

// Unlike End, this also takes effect on a buffer that has already ended: it discards the events
// still queued, but the error of the earlier end stays. The early return covers repeated calls.
void EventBuffer::EndNow(const Error& err) {
  {
    base::MutexLock lock(mu_);
    if (ended_ && drop_buffered_) return;
    if (!ended_) err_ = err;
    ended_ = true;
    drop_buffered_ = true;
    events_.clear();
  }
  cv_.notify_all();
}

// Returns false only when `stop` closed with nothing to read; a queued event or an end takes
// precedence over `stop`. After true, a sole reader can call Recv without blocking.
bool EventBuffer::WaitReady(const base::Signal& stop) {
  // The empty critical section prevents a lost wakeup. A waiter that has just seen stop.Closed()
  // as false still holds mu_ until it sleeps, so the callback cannot notify in that gap. The watch
  // is set up before mu_ is taken here because the callback takes mu_ itself.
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
  // The wait is over with an empty queue only if the buffer has ended, so err_ is set by now.
  if (events_.empty()) return err_;
  Json ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

// True as soon as the buffer ends, even while events remain to be read.
bool EventBuffer::Ended() {
  base::MutexLock lock(mu_);
  return ended_;
}

// Conn
// -------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<Transport> t) : t_(std::move(t)) {
  // Started in the body rather than the initializer list: callbacks may arrive from another thread
  // at once and use mu_, own_ and pending_, which are declared after t_. They capture this, so the
  // destructor has to join the transport before the members go.
  t_->Start({[this](std::string_view msg) { OnMessage(msg); },
             [this](const Error& cause) { Lose(cause); }});
}

Conn::Conn(std::shared_ptr<Conn> parent, std::string session_id)
    : parent_(std::move(parent)), session_(std::move(session_id)) {}

// Close returns early when the connection was already lost, without joining, hence the Join here.
// For a session, the scope is erased only now, so its id stays taken and its closing error
// readable until its Conn is gone.
Conn::~Conn() {
  Close();
  if (parent_) {
    parent_->ForgetSession(session_);
  } else {
    t_->Join();
  }
}

Result<std::shared_ptr<Conn>> Conn::OpenSession(
    const std::shared_ptr<Conn>& via, std::string session_id) {
  // Sessions are flat: all hang off the connection itself.
  std::shared_ptr<Conn> root = via->parent_ ? via->parent_ : via;
  if (Error err = root->AddSession(session_id)) return err;
  return std::make_shared<Conn>(std::move(root), std::move(session_id));
}

// The empty id is refused because FindScope reads it as the connection itself. A session that has
// ended but whose Conn still exists also counts as a duplicate.
Error Conn::AddSession(const std::string& session) {
  base::MutexLock lock(mu_);
  if (own_.closed) return own_.close_err;
  if (session.empty() || !sessions_.emplace(session, Scope{}).second) {
    return Error::New("brp: session id \"" + session + "\" is not new");
  }
  return {};
}

void Conn::ForgetSession(const std::string& session) {
  base::MutexLock lock(mu_);
  sessions_.erase(session);
}

// The pointer is good only while mu_ stays held, since ForgetSession may erase the entry
// afterwards. Callers look the scope up again after each unlock.
Conn::Scope* Conn::FindScope(std::string_view session) {
  if (session.empty()) return &own_;
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : &it->second;
}

// For id 7, method "Page.enable", no params and no session the result is
// {"id":7,"method":"Page.enable"}. The writer's output goes in as it is, so it must be one
// complete JSON value.
std::string Conn::BuildRequest(int64_t id, std::string_view method,
                               const RawJSONWriter* params,
                               std::string_view session) {
  std::string id_text = std::to_string(id);
  std::string session_text;
  if (!session.empty()) session_text = Json(std::string(session)).dump();
  std::string msg;
  // The fixed parts with params come to 29 bytes, including the quotes around the method, and the
  // sessionId key with its punctuation takes 13, so 40 and 14 leave some slack. A low estimate
  // costs a reallocation, not correctness.
  msg.reserve(40 + id_text.size() + method.size() +
              (session_text.empty() ? 0 : 14 + session_text.size()) +
              (params ? params->size_hint : 0));
  msg.append("{\"id\":").append(id_text).append(",\"method\":");
  // Method names are plain protocol identifiers, but escape them all the
  // same so that no caller can break the framing of the request.
  msg.append(Json(std::string(method)).dump());
  if (!session_text.empty()) msg.append(",\"sessionId\":").append(session_text);
  if (params && params->write) {
    msg.append(",\"params\":");
    params->write(msg);
  }
  msg.push_back('}');
  return msg;
}

namespace {

// Why a call in a scope cannot go out; none when it can.
template <class Scope>
Error refusal(const Scope* s) {
  // Closing is reported ahead of an oversized message, so a closed scope gives its closing error
  // even if too_large is set as well.
  if (!s) return Error::New(kSessionClosing);
  if (s->closed) return s->close_err;
  return s->too_large;
}

}  // namespace

Result<Json> Conn::Call(const Context& ctx, std::string_view method,
                        const RawJSONWriter* params) {
  return root().CallIn(session_, ctx, method, params);
}

Result<std::shared_ptr<std::string>> Conn::Request(const std::string& session,
                                                   const Context& ctx,
                                                   std::string_view method,
                                                   const RawJSONWriter* params,
                                                   int64_t& id) {
  {
    base::MutexLock lock(mu_);
    if (Error err = refusal(FindScope(session))) return err;
  }
  if (Error err = ctx.Err()) return err;
  // Relaxed order is enough, as the ids only have to be unique; mu_ orders the access to pending_.
  // The first id is 1.
  id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto msg =
      std::make_shared<std::string>(BuildRequest(id, method, params, session));
  // A refused message marks its scope for good: later calls there fail in refusal with the first
  // such error, while other scopes carry on. Checking before anything is registered or sent leaves
  // no Pending to undo.
  if (Error err = t_->Check(*msg)) {
    base::MutexLock lock(mu_);
    Scope* s = FindScope(session);
    if (!s) return err;
    if (!s->too_large) s->too_large = err;
    return s->too_large;
  }
  return msg;
}

Error Conn::Post(std::string_view method, const RawJSONWriter* params) {
  Conn& root = this->root();
  int64_t id = 0;
  auto msg = root.Request(session_, Context::Background(), method, params, id);
  if (!msg.ok()) return msg.error();
  // No pending call: the reply is dropped as unknown.
  root.t_->Send(std::move(msg).value(), [&root](const Error& err) {
    if (err) root.Lose(err);
  });
  return {};
}

Result<Json> Conn::CallIn(const std::string& session, const Context& ctx,
                          std::string_view method,
                          const RawJSONWriter* params) {
  int64_t id = 0;
  auto request = Request(session, ctx, method, params, id);
  if (!request.ok()) return request.error();
  std::shared_ptr<std::string> msg = std::move(request).value();
  auto call = std::make_shared<Pending>();
  call->session = session;
  {
    base::MutexLock lock(mu_);
    // The scope may have closed since Request looked. Testing again under the same lock that
    // inserts the Pending means a close either refuses this call or finds it in pending_ and fails
    // it; otherwise the caller could wait for a reply that cannot come. Inserting before Send also
    // keeps a fast reply from being dropped as unknown.
    if (Error err = refusal(FindScope(session))) return err;
    pending_.emplace(id, call);
  }
  t_->Send(std::move(msg), [this](const Error& err) {
    // A failed write leaves the stream in an unknown state.
    if (err) Lose(err);
  });

  if (base::WaitAny({call->done, ctx.Done()}) != 0) {
    base::MutexLock lock(mu_);
    auto it = pending_.find(id);
    // An entry still present means nobody has settled the call, so removing it makes the
    // cancellation final and a late reply is dropped.
    if (it != pending_.end() && it->second == call) {
      pending_.erase(it);
      return ctx.Err();
    }
    // The reply or the close won the race; fall through to its outcome.
  }
  // After a lost race the other thread has removed the entry but may not have filled in err or
  // result yet; done closes only after that.
  call->done.Wait();
  if (call->err) return call->err;
  return std::move(call->result);
}

Result<std::shared_ptr<EventBuffer>> Conn::Subscribe(
    const std::string& method) {
  return root().SubscribeIn(session_, method);
}

Result<std::shared_ptr<EventBuffer>> Conn::SubscribeIn(
    const std::string& session, const std::string& method) {
  auto buf = std::make_shared<EventBuffer>();
  {
    base::MutexLock lock(mu_);
    Scope* s = FindScope(session);
    if (!s) return Error::New(kSessionClosing);
    if (s->closed) return s->close_err;
    // Drop registrations whose subscriptions are gone.
    for (auto it = s->subs.begin(); it != s->subs.end();) {
      auto sp = it->second.lock();
      if (!sp || sp->Ended()) {
        it = s->subs.erase(it);
      } else {
        ++it;
      }
    }
    // The scope holds just a weak reference, so a subscription lasts as long as the caller keeps
    // the buffer. Several may share one method.
    s->subs.emplace(method, buf);
  }
  return buf;
}

void Conn::OnMessage(std::string_view text) {
  // A message that does not parse or is no object costs the whole connection, whereas an event for
  // an unknown session or a reply with an unknown id is merely ignored.
  Json msg = ReadJSON(text);
  if (msg.is_discarded() || !msg.is_object()) {
    Lose(Error::New("read: message is not a JSON object"));
    return;
  }
  auto m = msg.find("method");
  if (m != msg.end() && m->is_string() &&
      !m->get_ref<const std::string&>().empty()) {
    const std::string& method = m->get_ref<const std::string&>();
    // A session's events name it; the browser's own name none.
    std::string_view session;
    if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string())
      session = s->get_ref<const std::string&>();
    std::vector<std::shared_ptr<EventBuffer>> targets;
    std::string detached;  // a session of ours that the browser ended
    {
      base::MutexLock lock(mu_);
      Scope* scope = FindScope(session);
      if (!scope) return;  // not ours, or gone
      if (auto f = scope->fail_on.find(method); f != scope->fail_on.end()) {
        // Copied before unlocking, because the original belongs to the scope. The lock must be
        // released first, as FailWith and EndSession both take mu_. The triggering event itself is
        // not delivered to subscribers.
        Error err = f->second;
        lock.Unlock();
        if (session.empty()) {
          FailWith(err);
        } else {
          EndSession(session, err, /*failure=*/true);
        }
        return;
      }
      // The session is only noted here and ended after the lock is released. An id that is not
      // registered makes EndSession return false and do nothing.
      if (!sessions_.empty() && method == "Target.detachedFromTarget") {
        auto p = msg.find("params");
        if (p != msg.end() && p->is_object()) {
          auto s = p->find("sessionId");
          if (s != p->end() && s->is_string()) detached = s->get<std::string>();
        }
      }
      auto [lo, hi] = scope->subs.equal_range(method);
      for (auto it = lo; it != hi; ++it) {
        if (auto sp = it->second.lock()) targets.push_back(std::move(sp));
      }
    }
    if (!detached.empty()) {
      EndSession(detached, Error::New(kDetached), /*failure=*/false);
    }
    if (targets.empty()) return;
    Json params;
    if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);
    // With three targets, the first two get copies and the last takes the original; a single
    // target costs no copy.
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
  // An "error" of null counts as no error, and a reply with neither member succeeds with a null
  // result. Message "no target" with code 5 gives "rpc error: no target (code = 5)".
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
  call->done.Close();
}

// Runs under mu_, so it only gathers the live buffers for Fail to end later. fail_on and failure
// are left alone, which keeps Failure() answering after the close.
void Conn::EndScope(Scope& s, const Error& err, Subs* subs) {
  s.closed = true;
  s.close_err = err;
  for (auto& [method, w] : s.subs) {
    if (auto sp = w.lock()) subs->push_back(std::move(sp));
  }
  s.subs.clear();
}

bool Conn::CloseLocked(const Error& err, Calls* calls, Subs* subs) {
  if (own_.closed) return false;
  EndScope(own_, err, subs);
  for (auto& [id, s] : sessions_) {
    // A session that ended earlier keeps its own closing error.
    if (!s.closed) EndScope(s, err, subs);
  }
  for (auto& [id, call] : pending_) calls->push_back(std::move(call));
  pending_.clear();
  return true;
}

bool Conn::EndSession(std::string_view session, const Error& err,
                      bool failure) {
  Calls calls;
  Subs subs;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second.closed) return false;
    EndScope(it->second, err, &subs);
    if (failure) it->second.failure = err;
    // Only calls of this session are taken; those of the connection and of other sessions keep
    // waiting.
    for (auto p = pending_.begin(); p != pending_.end();) {
      if (p->second->session == session) {
        calls.push_back(std::move(p->second));
        p = pending_.erase(p);
      } else {
        ++p;
      }
    }
  }
  Fail(calls, subs, err);
  return true;
}

// Called without mu_, since it wakes other threads. The error is stored before done closes,
// because the caller reads it right after waking.
void Conn::Fail(Calls& calls, Subs& subs, const Error& err) {
  for (auto& c : calls) {
    c->err = err;
    c->done.Close();
  }
  for (auto& s : subs) s->End(err);
}

// Runs from transport callbacks, so it shuts the transport down but must not join it. If reading
// and writing both fail, the first cause wins and the second call returns at CloseLocked.
void Conn::Lose(const Error& cause) {
  Calls calls;
  Subs subs;
  Error err = Wrap(kClosing, cause);
  {
    base::MutexLock lock(mu_);
    if (!CloseLocked(err, &calls, &subs)) return;
  }
  Fail(calls, subs, err);
  t_->Shutdown();
}

void Conn::FailOn(std::string method, Error err) {
  Conn& r = root();
  base::MutexLock lock(r.mu_);
  // A second FailOn for the same method replaces the error. If the session is already gone,
  // nothing is recorded.
  if (Scope* s = r.FindScope(session_)) s->fail_on[std::move(method)] = err;
}

Error Conn::Failure() {
  Conn& r = root();
  base::MutexLock lock(r.mu_);
  Scope* s = r.FindScope(session_);
  return s ? s->failure : Error();
}

Error Conn::Closed() {
  Conn& r = root();
  base::MutexLock lock(r.mu_);
  Scope* s = r.FindScope(session_);
  if (!s) return Error::New(kSessionClosing);
  return s->closed ? s->close_err : Error();
}

void Conn::FailWith(const Error& err) {
  Calls calls;
  Subs subs;
  {
    base::MutexLock lock(mu_);
    if (!CloseLocked(err, &calls, &subs)) return;
    // Set under the same lock as the closed flag, so nobody sees the connection closed by such an
    // event with Failure() still empty. Its sessions get the error through Closed() only.
    own_.failure = err;
  }
  Fail(calls, subs, err);
  t_->Shutdown();
}

// The first close returns the result of Shutdown; a later one returns the stored closing error
// without waiting. As it joins, the connection's own Close must not run on a transport thread.
Error Conn::Close(bool quietly) {
  if (parent_) return parent_->CloseSession(session_, quietly);
  Calls calls;
  Subs subs;
  Error err = Error::New(kClosing);
  {
    base::MutexLock lock(mu_);
    if (!CloseLocked(err, &calls, &subs)) return own_.close_err;
  }
  Fail(calls, subs, err);
  Error shut = t_->Shutdown();
  t_->Join();
  return shut;
}

Error Conn::CloseSession(const std::string& session, bool quietly) {
  // A session already ended, by the browser or with the connection, sends no detach and returns
  // the error it ended with.
  if (!EndSession(session, Error::New(kSessionClosing), /*failure=*/false)) {
    base::MutexLock lock(mu_);
    Scope* s = FindScope(session);
    return s ? s->close_err : Error::New(kSessionClosing);
  }
  if (quietly) return {};
  // Tell the browser, so that the tab stops sending; one that does not
  // answer soon is not waited for.
  std::string params = "{\"sessionId\":" + Json(session).dump() + "}";
  RawJSONWriter w{params.size(),
                  [&params](std::string& out) { out.append(params); }};
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kDetachTimeout);
  (void)CallIn("", ctx, "Target.detachFromTarget", &w);
  cancel();
  return {};
}

}  // namespace brpclient
