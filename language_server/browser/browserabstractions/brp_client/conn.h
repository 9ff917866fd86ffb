// The protocol connection behind a Holder: request ids, reply matching,
// event subscriptions, closing and loss. The bytes travel through a
// Transport (a WebSocket, a browser's pipe, or a dialer's byte stream),
// which owns the threads.
#ifndef BRP_CLIENT_CONN_H_
#define BRP_CLIENT_CONN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/signal.h"
#include "base/task/thread_annotations.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace brpclient {

using Json = nlohmann::json;

// Moves whole messages. Callbacks run on the transport's own threads.
class Transport {
 public:
  struct Callbacks {
    std::function<void(std::string_view msg)> on_message;
    std::function<void(const Error& cause)> on_read_failure;  // once
  };
  virtual ~Transport() = default;
  virtual void Start(Callbacks cb) = 0;
  // Refuses a message that cannot go out as one frame; writes nothing.
  virtual Error Check(const std::string& msg) = 0;
  // Queues the message; `done` runs on the transport's thread once it is
  // written or has failed.
  virtual void Send(std::shared_ptr<const std::string> msg,
                    std::function<void(const Error&)> done) = 0;
  // Closes the socket at once, without a close message. Safe from any
  // thread, also from the transport's own callbacks; later calls do nothing.
  virtual Error Shutdown() = 0;
  // Waits for the transport's threads. Never from their own callbacks.
  virtual void Join() = 0;
};

// Dials a WebSocket endpoint; see NewHolder.
Result<std::unique_ptr<Transport>> DialWebSocket(const Context& ctx,
                                                 const std::string& addr,
                                                 size_t write_buffer_bytes,
                                                 bool compress);
// Carries the messages over a dialer's byte stream, one JSON object after
// another.
std::unique_ptr<Transport> StreamTransport(std::unique_ptr<ByteStream> s);
// Carries them over a browser's pipe, each ended by a NUL or, in CBOR,
// converted both ways; owns both fds.
std::unique_ptr<Transport> NewPipeTransport(int read_fd, int write_fd,
                                            PipeFormat format);

// The events of one subscription, buffered without limit.
class EventBuffer {
 public:
  void Push(Json params);
  // Ends the subscription; buffered events stay readable first.
  void End(const Error& err);
  // Ends it so that reads fail with `err` at once.
  void EndNow(const Error& err);
  bool WaitReady(const base::Signal& stop);
  Result<Json> Recv();
  bool Ended();

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> events_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool drop_buffered_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
};

// One connection, or one flattened session on a connection. A session's
// Conn sends through its parent's transport and shares its ids and pending
// calls; everything else (closing, subscriptions, FailOn) is its own.
class Conn {
 public:
  explicit Conn(std::unique_ptr<Transport> t);
  // The session `session_id` on `parent`'s connection; see OpenSession.
  Conn(std::shared_ptr<Conn> parent, std::string session_id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registers the session `session_id` that the browser attached on `via`'s
  // connection (or on the connection under `via`, when it is a session).
  // Its events from before are dropped; a new session has enabled nothing.
  static Result<std::shared_ptr<Conn>> OpenSession(
      const std::shared_ptr<Conn>& via, std::string session_id);

  // Sends `method` with `params` (left out when null) and waits for the
  // reply's `result`.
  Result<Json> Call(const Context& ctx, std::string_view method,
                    const RawJSONWriter* params);
  // Sends `method` and returns once it is on its way: the reply is dropped
  // when it comes. For calls whose outcome the caller learns otherwise,
  // so that a far browser's round trip is not waited for. Fails as Call
  // does before sending (closed, too large); a failed write loses the
  // connection.
  Error Post(std::string_view method, const RawJSONWriter* params);
  // Registers for one event method; sees only later events. The caller
  // ends the buffer when its context ends.
  Result<std::shared_ptr<EventBuffer>> Subscribe(const std::string& method);
  // From now on an event `method` fails the connection (or the session)
  // with `err`; see Holder::FailOn.
  void FailOn(std::string method, Error err);
  // The error of such an event, once one arrived.
  Error Failure();
  // The closing error once this connection (or session) has closed.
  Error Closed();
  // A session's Close ends it here and detaches it, best effort; with
  // `quietly`, it tells the browser nothing.
  Error Close(bool quietly = false);

  // `session` is left out when empty.
  static std::string BuildRequest(int64_t id, std::string_view method,
                                  const RawJSONWriter* params,
                                  std::string_view session = {});

 private:
  struct Pending {
    base::Signal done;
    Json result;
    Error err;
    std::string session;  // empty for the connection's own calls
  };
  // The connection itself ("") or one of its sessions.
  struct Scope {
    bool closed = false;
    Error close_err;
    Error too_large;
    Error failure;
    std::multimap<std::string, std::weak_ptr<EventBuffer>, std::less<>> subs;
    std::map<std::string, Error, std::less<>> fail_on;
  };
  using Calls = std::vector<std::shared_ptr<Pending>>;
  using Subs = std::vector<std::shared_ptr<EventBuffer>>;

  // Where the shared state lives: the parent, or this connection itself.
  Conn& root() { return parent_ ? *parent_ : *this; }
  // The scope of `session` ("": the connection's own); null once the
  // session's Conn is gone.
  Scope* FindScope(std::string_view session) REQUIRES(mu_);
  Error AddSession(const std::string& session);
  void ForgetSession(const std::string& session);

  // The request for `method` in `session` under a new `id`, unless the
  // scope refuses calls or `ctx` ended, checked against the transport's
  // limits. Run on the root.
  Result<std::shared_ptr<std::string>> Request(const std::string& session,
                                               const Context& ctx,
                                               std::string_view method,
                                               const RawJSONWriter* params,
                                               int64_t& id);
  // Call and Subscribe for one scope, run on the root.
  Result<Json> CallIn(const std::string& session, const Context& ctx,
                      std::string_view method, const RawJSONWriter* params);
  Result<std::shared_ptr<EventBuffer>> SubscribeIn(const std::string& session,
                                                   const std::string& method);
  Error CloseSession(const std::string& session, bool quietly);

  void OnMessage(std::string_view msg);
  static void EndScope(Scope& s, const Error& err, Subs* subs);
  // Marks the connection and its sessions closed; false when it already was.
  bool CloseLocked(const Error& err, Calls* calls, Subs* subs) REQUIRES(mu_);
  // Ends one session: its calls and subscriptions get `err`; with `failure`,
  // Failure() reports it. False when it had already ended.
  bool EndSession(std::string_view session, const Error& err, bool failure);
  static void Fail(Calls& calls, Subs& subs, const Error& err);
  void Lose(const Error& cause);
  // Closes the connection with `err` itself as the closing error.
  void FailWith(const Error& err);

  const std::shared_ptr<Conn> parent_;  // sessions only
  const std::string session_;           // sessions only

  // The root's alone.
  std::unique_ptr<Transport> t_;
  std::atomic<int64_t> last_id_{0};
  base::Mutex mu_;
  Scope own_ GUARDED_BY(mu_);
  std::map<std::string, Scope, std::less<>> sessions_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_
      GUARDED_BY(mu_);
};

// The "Runtime.callFunctionOn" parameters, written straight into the
// request; `a` must outlive the writer.
RawJSONWriter CallFunctionOnParams(const runtime::CallFunctionOnArgs& a);

// Decoding helpers shared by the typed client; they never throw.
Error DecodeError(std::string_view what, const std::string& cause);

}  // namespace brpclient

#endif  // BRP_CLIENT_CONN_H_
