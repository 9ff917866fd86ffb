// A scriptable loopback DevTools endpoint for tests: a real WebSocket
// server on 127.0.0.1 that answers requests through per-method handlers,
// pushes events on demand and records what it received. For faults a real
// browser will not produce on demand.
//
//   brpclient::testing::StandIn s;
//   s.On("Runtime.enable", [](const auto&) {
//     return Reply::Error(-32000, "refused");
//   });
//   s.On("Runtime.callFunctionOn", [](const auto& req) {
//     return Reply::Result().WithEvent("Runtime.bindingCalled",
//                                      {{"name", "x"}, {"payload", "{}"}});
//   });
//   auto holder = brpclient::NewHolder(ctx, s.Address());
//   ...
//   s.PushEvent("Runtime.bindingCalled", {...});  // newest connection
//   s.DropConnections();                          // TCP closed at once
//
// Methods without a handler answer with an empty result object, except
// "Target.createTarget", which answers {"targetId": "standin-target-<n>"},
// and "Target.attachToTarget": {"sessionId": "standin-session-<n>"}. The
// answer to a request with a "sessionId" carries it too, as do the events
// of its Reply.
// Handlers run on the stand-in's single I/O thread, one request at a time;
// they must not block (use Reply::After for a late answer). All public
// methods are safe from any thread.
#ifndef BRP_CLIENT_TESTING_STANDIN_H_
#define BRP_CLIENT_TESTING_STANDIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brpclient::testing {

// One event to send: "method" and "params".
struct PushedEvent {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

// What the stand-in does with one request.
struct Reply {
  enum class Kind {
    kResult,   // {"id":N,"result":...}
    kError,    // {"id":N,"error":{"code":..,"message":..[,"data":..]}}
    kNoReply,  // never answers
    kDrop,     // closes the TCP connection at once, no close message
    kRaw,      // sends `raw` as one text message instead of a reply
  };
  Kind kind = Kind::kResult;
  nlohmann::json result = nlohmann::json::object();
  int64_t code = 0;
  std::string message;
  std::string data;  // left out when empty
  std::string raw;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::vector<PushedEvent> events;     // sent right after the answer
  bool stop_reading = false;           // read nothing more from this connection

  static Reply Result(nlohmann::json result = nlohmann::json::object());
  static Reply Error(int64_t code, std::string message, std::string data = "");
  static Reply NoReply();
  static Reply Drop();
  static Reply Raw(std::string text);
  // Answers late, without holding up other requests.
  Reply& After(std::chrono::milliseconds d);
  Reply& WithEvent(std::string method,
                   nlohmann::json params = nlohmann::json::object());
  // Stops reading the connection after this request, so that the client's
  // later writes stall once the socket buffers are full.
  Reply& ThenStopReading();
};

// One request as received.
struct Request {
  int connection = 0;  // 0 for the first accepted connection, then 1, ...
  int64_t id = 0;
  std::string method;
  std::string session_id;  // "sessionId"; empty when none
  nlohmann::json params;   // null when the request had none
  std::string text;        // the whole message; empty for messages over 1 MiB
  size_t size = 0;         // bytes of the whole message
};

struct Options {
  enum class Deflate {
    kNegotiate,            // accept permessage-deflate as the client offers
    kDecline,              // answer without the extension
    kAcceptWithoutParams,  // answer plain "permessage-deflate"
  };
  Deflate deflate = Deflate::kNegotiate;
  std::string path = "/devtools/browser/standin";
  // Both set (PEM files): serve wss:// instead, TLS ending here and the
  // bytes going on to the WebSocket server behind. A file that does not
  // load aborts.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class StandIn {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit StandIn(Options opts = {});
  ~StandIn();  // closes every connection and joins the I/O thread
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "ws://127.0.0.1:<port>" (wss:// with TLS) followed by the options' path.
  std::string Address() const;
  int Port() const;

  // Sets the handler for one method (replacing an earlier one).
  void On(const std::string& method, Handler h);
  // Handler for methods without one of their own.
  void OnAny(Handler h);

  // Sends an event on the newest open connection (connection -1) or on the
  // given one; false when there is no such open connection within 10 s.
  bool PushEvent(const std::string& method, nlohmann::json params,
                 int connection = -1);
  // The same, as an event of the flattened session `session_id`.
  bool PushSessionEvent(const std::string& session_id,
                        const std::string& method, nlohmann::json params,
                        int connection = -1);
  // Sends any text message, e.g. one that is not JSON.
  bool PushRaw(std::string text, int connection = -1);
  // Starts a text frame whose header announces `declared` payload bytes,
  // sends `first` of them and no more: a message as large as a peer cares
  // to say, without the stand-in holding it.
  bool PushFrameStart(uint64_t declared, std::string first,
                      int connection = -1);
  // Closes every open TCP connection at once.
  void DropConnections();

  // What has been received so far, in arrival order.
  std::vector<Request> Requests() const;
  // Waits until `n` requests (of `method`, when not empty) have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout,
                       const std::string& method = "") const;
  int Connections() const;      // accepted so far
  int OpenConnections() const;  // still open
  // Waits until no connection is open (the client closed or dropped it).
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;
  // The Sec-WebSocket-Extensions header of each accepted connection's
  // opening request.
  std::vector<std::string> OfferedExtensions() const;
  // Bytes read from a connection's socket so far (frames and handshake).
  uint64_t BytesReceived(int connection) const;
  // The server name (SNI) each TLS connection asked for; empty for none.
  // Waits until `n` handshakes have ended: one the client refused ends on
  // the server's side only after the client's dial has returned.
  std::vector<std::string> TlsServerNames(
      size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brpclient::testing

#endif  // BRP_CLIENT_TESTING_STANDIN_H_
