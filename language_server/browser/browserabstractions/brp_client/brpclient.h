// The DevTools connection holder: one JSON-RPC connection to a browser
// endpoint, over a WebSocket or a launched browser's pipe, and the typed
// client of the domains that the encoder uses.
#ifndef BRP_CLIENT_BRPCLIENT_H_
#define BRP_CLIENT_BRPCLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/signal.h"

namespace brpclient {

using base::Context;
using base::Error;
using base::Result;

// Writes a JSON value as raw text straight into the outgoing message, so a
// large value (a frame's data URL) is built once, in place.
struct RawJSONWriter {
  size_t size_hint = 0;  // bytes it will append, for one reservation
  std::function<void(std::string& out)> write;
};

namespace target {
struct CreateTargetArgs {
  std::string url;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> browserContextId;
  std::optional<bool> enableBeginFrameControl;
  std::optional<bool> newWindow;
  std::optional<bool> background;
  std::optional<bool> forTab;
};
struct CreateTargetReply {
  std::string targetId;
};
struct ActivateTargetArgs {
  std::string targetId;
};
struct CloseTargetArgs {
  std::string targetId;
};
struct CloseTargetReply {
  bool success = false;
};
struct AttachToTargetArgs {
  std::string targetId;
  std::optional<bool> flatten;
};
struct AttachToTargetReply {
  std::string sessionId;
};
}  // namespace target

namespace browser {
struct GetVersionReply {
  std::string protocolVersion;
  std::string product;
};
}  // namespace browser

namespace runtime {
struct RemoteObject {
  std::string type;
  std::string subtype;
  std::string className;
  std::optional<std::string> description;
  std::optional<std::string> objectId;
  // Raw JSON text of `value`, when the reply carries one (returnByValue).
  std::optional<std::string> value;
};
struct ExceptionDetails {
  int64_t exceptionId = 0;
  std::string text;
  int64_t lineNumber = 0;
  int64_t columnNumber = 0;
  std::optional<RemoteObject> exception;
};
struct EvaluateArgs {
  std::string expression;
  std::optional<bool> returnByValue;
  std::optional<bool> awaitPromise;
};
struct EvaluateReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};
struct CallArgument {
  std::optional<RawJSONWriter> value;  // raw JSON text of the value
};
struct CallFunctionOnArgs {
  std::string functionDeclaration;
  std::optional<std::string> objectId;
  std::vector<CallArgument> arguments;  // left out when empty
  std::optional<bool> returnByValue;
  std::optional<bool> awaitPromise;
};
struct CallFunctionOnReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};
struct AddBindingArgs {
  std::string name;
};
struct ReleaseObjectArgs {
  std::string objectId;
};
struct BindingCalledReply {
  std::string name;
  std::string payload;
  int64_t executionContextId = 0;
};
}  // namespace runtime

// Fetch and Page: what serving a page of one's own to a tab needs.
namespace fetch {
struct RequestPattern {
  std::string urlPattern;
};
struct EnableArgs {
  std::vector<RequestPattern> patterns;
};
struct HeaderEntry {
  std::string name;
  std::string value;
};
struct FulfillRequestArgs {
  std::string requestId;
  int64_t responseCode = 200;
  std::vector<HeaderEntry> responseHeaders;
  std::string body;  // base64
  // The body as a JSON string of base64, written straight into the message
  // instead of `body`: a large body is encoded once, in place.
  std::optional<RawJSONWriter> rawBody;
};
struct FailRequestArgs {
  std::string requestId;
  std::string errorReason;  // e.g. "BlockedByClient"
};
struct RequestPausedReply {
  std::string requestId;
  std::string url;     // of `request`
  std::string method;  // of `request`
};
}  // namespace fetch

namespace page {
struct NavigateArgs {
  std::string url;
};
struct NavigateReply {
  std::string frameId;
  std::string loaderId;
  std::optional<std::string> errorText;
};
}  // namespace page

class Conn;  // the protocol connection; private to this package

// An event subscription: events buffered without limit, in arrival order.
template <class Event>
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Waits until an event waits or the subscription has ended (true), or
  // until `stop` closes first (false).
  virtual bool WaitReady(const base::Signal& stop) = 0;
  // The oldest waiting event; waits for one. Once the subscription has ended
  // and its buffer is drained, the ending error.
  virtual Result<Event> Recv() = 0;
  virtual Error Close() = 0;
};
using BindingCalledClient = Subscription<runtime::BindingCalledReply>;
using RequestPausedClient = Subscription<fetch::RequestPausedReply>;

class BrowserClient {
 public:
  explicit BrowserClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<browser::GetVersionReply> GetVersion(const Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
};

class TargetClient {
 public:
  explicit TargetClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<target::CreateTargetReply> CreateTarget(
      const Context& ctx, const target::CreateTargetArgs& args);
  Error ActivateTarget(const Context& ctx,
                       const target::ActivateTargetArgs& args);
  Result<target::CloseTargetReply> CloseTarget(
      const Context& ctx, const target::CloseTargetArgs& args);
  Result<target::AttachToTargetReply> AttachToTarget(
      const Context& ctx, const target::AttachToTargetArgs& args);

 private:
  std::shared_ptr<Conn> conn_;
};

class RuntimeClient {
 public:
  explicit RuntimeClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Error Enable(const Context& ctx);
  Error AddBinding(const Context& ctx, const runtime::AddBindingArgs& args);
  Result<runtime::EvaluateReply> Evaluate(const Context& ctx,
                                          const runtime::EvaluateArgs& args);
  Result<runtime::CallFunctionOnReply> CallFunctionOn(
      const Context& ctx, const runtime::CallFunctionOnArgs& args);
  Error ReleaseObject(const Context& ctx,
                      const runtime::ReleaseObjectArgs& args);
  // Subscribes to "Runtime.bindingCalled"; ends when ctx ends, when closed,
  // or when the connection closes.
  Result<std::unique_ptr<BindingCalledClient>> BindingCalled(
      const Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
};

// The Inspector domain: once enabled, the page's connection is told when
// its renderer crashes ("Inspector.targetCrashed"); see Holder::FailOn.
class InspectorClient {
 public:
  explicit InspectorClient(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)) {}
  Error Enable(const Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
};

class FetchClient {
 public:
  explicit FetchClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Error Enable(const Context& ctx, const fetch::EnableArgs& args);
  Error FulfillRequest(const Context& ctx,
                       const fetch::FulfillRequestArgs& args);
  Error FailRequest(const Context& ctx, const fetch::FailRequestArgs& args);
  // The same, sent without waiting for the browser's reply (see Conn::Post).
  Error PostFulfillRequest(const fetch::FulfillRequestArgs& args);
  Error PostFailRequest(const fetch::FailRequestArgs& args);
  // Subscribes to "Fetch.requestPaused"; ends as BindingCalled does.
  Result<std::unique_ptr<RequestPausedClient>> RequestPaused(
      const Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
};

class PageClient {
 public:
  explicit PageClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<page::NavigateReply> Navigate(const Context& ctx,
                                       const page::NavigateArgs& args);

 private:
  std::shared_ptr<Conn> conn_;
};

// The HeapProfiler domain, for its one call that collects the page's
// garbage now.
class HeapProfilerClient {
 public:
  explicit HeapProfilerClient(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)) {}
  Error CollectGarbage(const Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
};

// The typed protocol client: one group of operations per domain.
class ProtocolClient {
 public:
  explicit ProtocolClient(const std::shared_ptr<Conn>& conn)
      : Browser(conn),
        Target(conn),
        Runtime(conn),
        Inspector(conn),
        Fetch(conn),
        Page(conn),
        HeapProfiler(conn) {}
  BrowserClient Browser;
  TargetClient Target;
  RuntimeClient Runtime;
  InspectorClient Inspector;
  FetchClient Fetch;
  PageClient Page;
  HeapProfilerClient HeapProfiler;
};

// "Target.createTarget" parameters with `hidden` added after the typed
// record's own fields; absent fields are left out, members in field order.
struct createTargetArgsWithHidden : target::CreateTargetArgs {
  std::optional<bool> hidden;
};

// A byte stream made by a custom dialer; it alone carries the messages.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read (0 at end of stream), or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Error Write(std::string_view data) = 0;
  // Must make a Read or Write blocked on another thread return; it may be
  // called while they run (for a socket: shutdown(2), and close(2) later in
  // the destructor).
  virtual Error Close() = 0;
};
using Dialer = std::function<Result<std::unique_ptr<ByteStream>>(
    const Context& ctx, const std::string& addr)>;

// One protocol connection and the typed client on it. Shared by the tasks
// that use it; Close may race with calls, which then fail.
class Holder {
 public:
  Holder(std::unique_ptr<ProtocolClient> client, std::shared_ptr<Conn> conn);
  ~Holder();

  std::unique_ptr<ProtocolClient> Client;

  // Closes the connection (a session's holder: the session). No error for a
  // holder without a connection; a second close returns the closing error.
  Error Close();
  // The same, but a session is ended here alone, without telling the
  // browser: for a browser that no longer answers.
  Error CloseQuietly();

  // From now on, an event `method` arriving on this connection (a crashed
  // page's "Inspector.targetCrashed") closes it with `err` as the closing
  // error: waiting and later calls fail with `err` at once, subscriptions end
  // after delivering what they hold. A page that crashed never answers the
  // calls it was sent, so without this they would wait for ever.
  void FailOn(std::string method, Error err);
  // The `err` of FailOn once its event arrived; none before.
  Error Failure() const;
  // Why the connection (a session's holder: the session) closed: the
  // closing error, with the cause of a loss; none while it is open.
  Error Closed() const;

  // Creates a hidden background tab showing `url`.
  Result<target::CreateTargetReply> CreateHiddenTarget(const Context& ctx,
                                                       std::string_view url);

  // The target `target_id` reached over this holder's connection, without a
  // connection of its own: "Target.attachToTarget" with flatten, and the
  // session id on each message. For services that proxy only the browser's
  // own WebSocket. Calls, subscriptions, FailOn and Failure of the returned
  // holder are the session's alone; its Close ends the session here (and
  // tells the browser, "Target.detachFromTarget", best effort, bounded)
  // without closing this connection. This connection's closing ends it too,
  // with the same error, and so does the browser's
  // "Target.detachedFromTarget" for the session ("brp: session detached").
  Result<std::shared_ptr<Holder>> AttachToTarget(const Context& ctx,
                                                 const std::string& target_id);

 private:
  std::shared_ptr<Conn> conn;
};

// Longest the dial and the opening handshake of a connection may take; a
// peer that accepts the connection and never answers must not hold the
// caller for ever.
inline constexpr std::chrono::seconds kDialTimeout{10};

// How a browser's pipe carries its messages: "--remote-debugging-pipe"
// takes JSON, each message ended by a NUL byte; "--remote-debugging-pipe=cbor"
// takes CBOR (see cbor.h), which costs the browser less to read.
enum class PipeFormat { kJSON, kCBOR };

// A holder on a launched browser's --remote-debugging-pipe: `write_fd` is
// the pipe the browser reads as its fd 3, `read_fd` the one it writes as its
// fd 4. Calls and events are JSON here whatever `format` the pipe carries.
// The holder owns both descriptors; the end of the pipe is a lost
// connection.
std::shared_ptr<Holder> NewPipeHolder(int read_fd, int write_fd,
                                      PipeFormat format = PipeFormat::kJSON);

// Opens a holder on `addr`, within kDialTimeout and `ctx`. Without a dialer:
// a WebSocket with a 99 MiB write buffer and compression requested. Errors
// read "dial BRP WebSocket endpoint: <cause>".
Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx,
                                          const std::string& addr,
                                          Dialer dialer = nullptr);

// Largest outgoing frame, header included, after compression. On the
// browser's pipe, the largest message with its NUL: the browser itself
// answers none over 100 MiB there, and stops reading the pipe after one.
inline constexpr size_t kMaxFrameBytes = 103809024;

// Largest incoming message, on every transport: a peer (a pool's address
// may be another machine or a service) cannot make us hold more. A larger
// one, or one that grows past it without ending, loses the connection.
// The largest the browser sent in our runs: 23.2 MB (a recorder chunk of
// 3840x2160 noise at the highest bitrate) and 35.8 MB (a segment chunk of
// a 4960x4960 noise frame at quantizer 0, about the largest frame its VP9
// encoder takes).
inline constexpr size_t kMaxIncomingBytes = size_t{128} << 20;

}  // namespace brpclient

#endif  // BRP_CLIENT_BRPCLIENT_H_
