// The protocol connection behind a Holder: request ids, reply matching,
// event subscriptions, closing and loss. The bytes travel through a
// Transport (a WebSocket, or a dialer's byte stream), which owns the threads.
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

class Conn {
 public:
  explicit Conn(std::unique_ptr<Transport> t);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `method` with `params` (left out when null) and waits for the
  // reply's `result`.
  Result<Json> Call(const Context& ctx, std::string_view method,
                    const RawJSONWriter* params);
  // Registers for one event method; sees only later events. The caller
  // ends the buffer when its context ends.
  Result<std::shared_ptr<EventBuffer>> Subscribe(const std::string& method);
  // From now on an event `method` fails the connection with `err`; see
  // Holder::FailOn.
  void FailOn(std::string method, Error err);
  // The error of such an event, once one arrived.
  Error Failure();
  Error Close();

  static std::string BuildRequest(int64_t id, std::string_view method,
                                  const RawJSONWriter* params);

 private:
  struct Pending {
    base::Signal done;
    Json result;
    Error err;
  };
  void OnMessage(std::string_view msg);
  // Marks the connection closed; false when it already was.
  bool CloseLocked(const Error& err,
                   std::vector<std::shared_ptr<Pending>>* calls,
                   std::vector<std::shared_ptr<EventBuffer>>* subs)
      REQUIRES(mu_);
  void Fail(std::vector<std::shared_ptr<Pending>>& calls,
            std::vector<std::shared_ptr<EventBuffer>>& subs);
  void Lose(const Error& cause);
  // Closes the connection with `err` itself as the closing error.
  void FailWith(const Error& err);

  std::unique_ptr<Transport> t_;
  std::atomic<int64_t> last_id_{0};
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  Error close_err_ GUARDED_BY(mu_);
  Error too_large_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_
      GUARDED_BY(mu_);
  std::multimap<std::string, std::weak_ptr<EventBuffer>, std::less<>> subs_
      GUARDED_BY(mu_);
  std::map<std::string, Error, std::less<>> fail_on_ GUARDED_BY(mu_);
  Error failure_ GUARDED_BY(mu_);
};

// The "Runtime.callFunctionOn" parameters, written straight into the
// request; `a` must outlive the writer.
RawJSONWriter CallFunctionOnParams(const runtime::CallFunctionOnArgs& a);

// Decoding helpers shared by the typed client; they never throw.
Error DecodeError(std::string_view what, const std::string& cause);

}  // namespace brpclient

#endif  // BRP_CLIENT_CONN_H_
